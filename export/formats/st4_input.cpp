#include "export/formats/st4_input.h"

#include <cstdint>

#include "driver/convert_in_memory.h"
#include "export/common/text.h"

namespace pelkar::exporter {

namespace {

bool EndsWithNoCase(std::string_view name, std::string_view ending) {
  if (name.size() < ending.size()) return false;
  name.remove_prefix(name.size() - ending.size());
  for (std::size_t k = 0; k < ending.size(); ++k) {
    char c = name[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != ending[k]) return false;
  }
  return true;
}

// The name under which pelkar's steps convert every input. The real name would change what
// the file is to them (pelkar reads a name the DOS way: cut at its first blank, its part before
// the dot cut to 8 characters, its extension from the first dot: "x.st6.ST4" would be refused
// as its own output); the image does not depend on the name.
constexpr std::string_view ConversionName = "IMAGE.ST4";

}  // namespace

bool IsSt4Name(std::string_view name) {
  return EndsWithNoCase(name, ".ST4");
}

bool IsSt6Name(std::string_view name) {
  return EndsWithNoCase(name, ".ST6");
}

bool IsImageName(std::string_view name) {
  return EndsWithNoCase(name, ".ST4") || EndsWithNoCase(name, ".ST6");
}

std::string PelkarReport(std::string_view console) {
  std::string text;
  while (!console.empty()) {
    std::size_t end = console.find_first_of("\r\n");
    std::string_view line = console.substr(0, end);
    console.remove_prefix(end == std::string_view::npos ? console.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.starts_with("Error:")) {
      line.remove_prefix(6);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    }
    if (line.empty()) continue;
    if (!text.empty()) text += ' ';
    text.append(line);
  }
  return text;
}

Expected<St4Conversion> St6FromSt4(const std::string& name, std::span<const unsigned char> st4) {
  if (st4.size() > MaxSt4File)
    return Failure{"longer than " + std::to_string(MaxSt4File) +
                   " bytes: too long for an ST-4 image file"};
  const driver::InMemoryResult converted = driver::ConvertInMemory(
      ConversionName, std::span<const std::uint8_t>(st4.data(), st4.size()));
  if (converted.exitCode != 0 || !converted.wroteSt6) {
    std::string report = PelkarReport(converted.console);
    // The report names the file as pelkar was given it: here, by its real name.
    const std::string given = "\"" + std::string(ConversionName) + "\"";
    if (const std::size_t at = report.find(given); at != std::string::npos)
      report.replace(at, given.size(), "\"" + ShownName(name) + "\"");
    return Failure{"pelkar refuses it: " +
                   (report.empty() ? "exit code " + std::to_string(converted.exitCode) : report)};
  }
  return St4Conversion{std::vector<unsigned char>(converted.st6.begin(), converted.st6.end()),
                       converted.trailerExposure};
}

}  // namespace pelkar::exporter
