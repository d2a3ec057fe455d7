#include "export/header/designation.h"

#include <array>
#include <cstdint>
#include <utility>

#include "export/common/paths.h"

namespace pelkar::exporter {

namespace {

// A catalogue: its written form (the number follows after a blank, or directly where joined),
// the ways it is typed (lower case; the number follows after blanks, a hyphen or nothing, and
// after a blank or a hyphen where the way ends in a digit), its last number.
struct Catalogue {
  std::string_view written;
  bool joined;
  std::array<std::string_view, 4> typed;
  std::uint32_t last;
};

constexpr Catalogue Catalogues[] = {
    {"M", false, {"messier", "m"}, 110},
    {"NGC", false, {"ngc"}, 7840},
    {"IC", false, {"ic"}, 5386},
    {"UGC", false, {"ugc"}, 12921},
    {"PGC", false, {"pgc"}, 9999999},
    {"Sh 2-", true, {"sh 2", "sh2", "sh-2", "sharpless"}, 313},
    {"Abell", false, {"abell", "aco"}, 4076},
    {"Caldwell", false, {"caldwell"}, 109},
    {"Collinder", false, {"collinder", "cr"}, 471},
    {"Melotte", false, {"melotte", "mel"}, 245},
    {"Trumpler", false, {"trumpler", "tr"}, 37},
    {"Stock", false, {"stock"}, 24},
    {"Barnard", false, {"barnard"}, 370},
    {"LDN", false, {"ldn"}, 1802},
    {"LBN", false, {"lbn"}, 1125},
    {"vdB", false, {"vdb"}, 159},
    {"Arp", false, {"arp"}, 338},
    {"HCG", false, {"hcg"}, 100},
};

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when text begins with way in any case, a blank of way matching one blank.
bool BeginsWith(std::string_view text, std::string_view way) {
  if (text.size() < way.size()) return false;
  for (std::size_t k = 0; k < way.size(); ++k)
    if (Lower(text[k]) != way[k]) return false;
  return true;
}

// The number after a catalogue's name typed one way, in range, ending where a designation may
// end; none otherwise.
std::optional<std::uint32_t> NumberAfter(std::string_view rest, bool needsSeparator,
                                         std::uint32_t last) {
  if (!rest.empty() && IsLetter(rest.front())) return std::nullopt;
  std::size_t at = 0;
  while (at < rest.size() && rest[at] == ' ') ++at;
  if (at < rest.size() && (rest[at] == '-' || rest[at] == '_')) {
    ++at;
    while (at < rest.size() && rest[at] == ' ') ++at;
  }
  if (needsSeparator && at == 0) return std::nullopt;
  std::uint64_t number = 0;
  std::size_t digits = 0;
  for (; at < rest.size() && IsDigit(rest[at]) && digits < 8; ++at, ++digits)
    number = number * 10 + static_cast<std::uint64_t>(rest[at] - '0');
  if (digits == 0 || number == 0 || number > last) return std::nullopt;
  if (at < rest.size()) {
    const char next = rest[at];
    if (IsLetter(next) || IsDigit(next) || static_cast<unsigned char>(next) >= 0x80)
      return std::nullopt;
    if (next == '.' && at + 1 < rest.size() && IsDigit(rest[at + 1])) return std::nullopt;
  }
  return static_cast<std::uint32_t>(number);
}

}  // namespace

std::string DesignationAtStart(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  for (const Catalogue& catalogue : Catalogues) {
    for (const std::string_view way : catalogue.typed) {
      if (way.empty() || !BeginsWith(text, way)) continue;
      const std::optional<std::uint32_t> number =
          NumberAfter(text.substr(way.size()), IsDigit(way.back()), catalogue.last);
      if (!number) continue;
      return std::string(catalogue.written) + (catalogue.joined ? "" : " ") +
             std::to_string(*number);
    }
  }
  return {};
}

std::optional<std::string> ImageTypeOfFolder(std::string_view name) {
  std::string word;
  for (std::size_t k = 0; k < name.size() && IsLetter(name[k]); ++k) word += Lower(name[k]);
  static constexpr std::pair<std::string_view, std::string_view> Words[] = {
      {"dark", "DARK"},   {"darks", "DARK"},  {"flat", "FLAT"},
      {"flats", "FLAT"},  {"bias", "BIAS"},   {"biases", "BIAS"},
      {"offset", "BIAS"}, {"light", "LIGHT"}, {"lights", "LIGHT"}};
  for (const auto& [typed, type] : Words)
    if (word == typed) return std::string(type);
  return std::nullopt;
}

std::optional<std::string> ImageTypeOfFolders(std::string_view folders) {
  while (!folders.empty()) {
    const std::size_t at = LastComponentAt(folders);
    if (std::optional<std::string> type = ImageTypeOfFolder(folders.substr(at))) return type;
    if (at == 0) break;
    folders = folders.substr(0, at - 1);
  }
  return std::nullopt;
}

}  // namespace pelkar::exporter
