// Small text helpers of pelkar-export: printable ASCII for FITS cards and PNG text chunks,
// which take nothing else, read back to the bytes; UTF-8 characters; names fit for a
// terminal; blanks trimmed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelkar::exporter {

/// True when text[at] is a backslash that Printable must escape so that the text reads back:
/// one followed by an x and two hex digits, which would read as an escape.
inline bool EscapedBackslash(std::string_view text, std::size_t at) {
  const auto hex = [&](std::size_t k) {
    if (k >= text.size()) return false;
    const char c = text[k];
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  return text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'x' && hex(at + 2) &&
         hex(at + 3);
}

/// Appends how Printable shows the byte text[at]: itself, or \xNN (lower-case hex digits).
inline void AppendPrintable(std::string& out, std::string_view text, std::size_t at) {
  static constexpr char Hex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 32 && c < 127 && !EscapedBackslash(text, at)) {
    out += static_cast<char>(c);
  } else {
    out += "\\x";
    out += Hex[c >> 4];
    out += Hex[c & 15];
  }
}

/// The text with every byte outside 32 to 126 written as \xNN (lower-case hex digits), and a
/// backslash that would read as such an escape as \x5c: Unescaped gives the bytes back.
inline std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) AppendPrintable(out, text, at);
  return out;
}

/// The bytes of a Printable text: every \xNN (hex digits of either case) read as its byte.
inline std::string Unescaped(std::string_view text) {
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (EscapedBackslash(text, at)) {
      out += static_cast<char>(digit(text[at + 2]) * 16 + digit(text[at + 3]));
      at += 3;
    } else {
      out += text[at];
    }
  }
  return out;
}

/// The length of the UTF-8 character that begins at text[at] (a shortest form, not a
/// surrogate, at most U+10FFFF); 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view text, std::size_t at);

/// A file name as the reports show it: as it is when it is UTF-8 without control characters;
/// otherwise quoted as a shell reads it back, control characters (the bidirectional
/// embeddings, overrides and isolates and the line and paragraph separators among them) and
/// bytes that are not UTF-8 as escapes ('a'$'\n''b.ST4'), so that one name is always one line
/// of one terminal's text, read in its own order.
std::string ShownName(std::string_view name);

/// True when the text is valid UTF-8 (ASCII included).
inline bool IsUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = Utf8Length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

/// The text without the blanks and tabs at its start and end.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace pelkar::exporter
