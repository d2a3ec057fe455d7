// Text for FITS cards and PNG text chunks, which take printable ASCII only.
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

}  // namespace pelkar::exporter
