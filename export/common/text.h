// Small text helpers of pelkar-export: printable ASCII for FITS cards and PNG text chunks,
// which take nothing else, and blanks trimmed.
#pragma once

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

/// The text without the blanks and tabs at its start and end.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace pelkar::exporter
