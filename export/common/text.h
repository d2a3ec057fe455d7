// Small text helpers of pelkar-export: printable ASCII for FITS cards and PNG text chunks,
// which take nothing else, names fit for a terminal, and blanks trimmed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelkar::exporter {

/// The text with every byte outside 32 to 126 written as \xNN (lower-case hex digits).
inline std::string Printable(std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c < 127) {
      out += ch;
    } else {
      out += "\\x";
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  return out;
}

/// The length of the UTF-8 character that begins at text[at] (a shortest form, not a
/// surrogate, at most U+10FFFF); 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view text, std::size_t at);

/// A file name as the reports show it: as it is when it is UTF-8 without control characters;
/// otherwise quoted as a shell reads it back, control characters and bytes that are not UTF-8
/// as escapes ('a'$'\n''b.ST4'), so that one name is always one line of one terminal's text.
std::string ShownName(std::string_view name);

/// The text without the blanks and tabs at its start and end.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace pelkar::exporter
