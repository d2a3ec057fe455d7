#include "export/common/text.h"

#include <cstdint>

namespace pelkar::exporter {

namespace {

// A character at text[at] that a terminal does not show as itself: a control character of
// ASCII or of the C1 range (U+0080 to U+009F), one that reorders the text around it (the
// bidirectional embeddings and overrides U+202A to U+202E, the isolates U+2066 to U+2069), or
// a line or paragraph separator (U+2028, U+2029).
bool IsControl(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  if (length == 1) return byte(0) < 32 || byte(0) == 127;
  if (length == 2) return byte(0) == 0xc2 && byte(1) < 0xa0;
  if (length != 3 || byte(0) != 0xe2) return false;
  return (byte(1) == 0x80 && byte(2) >= 0xa8 && byte(2) <= 0xae) ||
         (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9);
}

// A byte as a shell's $'...' writes it.
void Escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += '\\';
      // Three octal digits in every case, so that a digit after the escape is not read as part of
      // it: 27 gives 0, 3, 3, thus \033.
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
  }
}

}  // namespace

std::size_t Utf8Length(std::string_view text, std::size_t k) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(k);
  std::size_t length = 0;
  std::uint32_t code = 0;
  // c0 and c1 could only begin overlong forms, and bytes above f4 only codes beyond U+10FFFF, so
  // neither is accepted as a first byte.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
    code = first & 0x1fu;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    code = first & 0x0fu;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    code = first & 0x07u;
  } else {
    return 0;
  }
  if (k + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(k + i) & 0xc0u) != 0x80u) return 0;
    code = (code << 6) | (byte(k + i) & 0x3fu);
  }
  // Indexed by length, the smallest code that needs so many bytes: e0 80 80 gives 0, below 0x800,
  // and is refused. The bytes ed a0 80 give 0xd800, a surrogate.
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

std::string ShownName(std::string_view name) {
  bool plain = true;
  for (std::size_t at = 0; at < name.size() && plain;) {
    const auto c = static_cast<unsigned char>(name[at]);
    const std::size_t length = c < 0x80 ? 1 : Utf8Length(name, at);
    plain = length != 0 && !IsControl(name, at, length);
    at += length;
  }
  if (plain) return std::string(name);
  // Runs of ordinary characters in '...', a quote as '\'', the others in $'...'.
  std::string out;
  // At most one of the two is true: the kind of quote now open.
  bool inPlain = false;
  bool inEscaped = false;
  for (std::size_t at = 0; at < name.size();) {
    const auto c = static_cast<unsigned char>(name[at]);
    std::size_t length = c < 0x80 ? 1 : Utf8Length(name, at);
    const bool escaped = length == 0 || IsControl(name, at, length);
    // A bad byte is escaped alone, and the next byte is examined afresh.
    if (length == 0) length = 1;
    if (escaped) {
      if (inPlain) out += '\'';
      inPlain = false;
      if (!inEscaped) out += "$'";
      inEscaped = true;
      for (std::size_t k = 0; k < length; ++k)
        Escape(out, static_cast<unsigned char>(name[at + k]));
    } else if (c == '\'') {
      // A quote cannot stand inside '...', so the open run is closed first: it's and a newline
      // become 'it'\''s'$'\n'.
      if (inPlain) out += '\'';
      if (inEscaped) out += '\'';
      inPlain = inEscaped = false;
      out += "\\'";
    } else {
      if (inEscaped) out += '\'';
      inEscaped = false;
      if (!inPlain) out += '\'';
      inPlain = true;
      out.append(name.substr(at, length));
    }
    at += length;
  }
  if (inPlain || inEscaped) out += '\'';
  return out;
}

}  // namespace pelkar::exporter
