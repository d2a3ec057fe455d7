/*
 * Turns the raw bytes of a note into UTF-8 text and maps an encoding's name to its enum value.
 * NoteCharacters first settles Auto to one concrete encoding for the whole note, then walks the
 * bytes once, copying those below 128 and converting the rest by table, by value or as whole
 * sequences. The functions share no mutable state, so they can be called in any order.
 */
#include "export/header/note_text.h"

#include <cstdint>

#include "export/common/text.h"

namespace pelkar::exporter {

namespace {

// The characters of code page 437 from 128 to 255.
constexpr std::uint16_t Cp437High[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8,
    0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2,
    0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1,
    0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd,
    0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534,
    0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393,
    0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6,
    0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0,
    0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// Handles codes up to 0xffff, which covers the table, Latin-1 and U+FFFD. For example, 0xe9
// becomes c3 a9, and 0x2592 becomes e2 96 92.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<NoteEncoding> ParseNoteEncoding(std::string_view name) {
  std::string key;
  // Hyphens and underscores are dropped wherever they stand, so "ISO-8859-1" becomes "iso88591".
  // "auto" matches no key and gives none.
  for (char c : name)
    if (c != '-' && c != '_') key += Lower(c);
  if (key == "utf8") return NoteEncoding::Utf8;
  if (key == "cp437" || key == "ibm437") return NoteEncoding::Cp437;
  if (key == "latin1" || key == "iso88591") return NoteEncoding::Latin1;
  return std::nullopt;
}

std::string NoteCharacters(std::string_view bytes, NoteEncoding encoding) {
  if (encoding == NoteEncoding::Auto)
    encoding = IsUtf8(bytes) ? NoteEncoding::Utf8 : NoteEncoding::Cp437;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (encoding == NoteEncoding::Cp437) {
      AppendUtf8(out, Cp437High[c - 0x80]);
    } else if (encoding == NoteEncoding::Latin1) {
      AppendUtf8(out, c);
    } else if (const std::size_t length = Utf8Length(bytes, at); length != 0) {
      out.append(bytes.substr(at, length));
      // The loop's own ++at adds the last step; adding the full length would skip the byte after
      // the sequence.
      at += length - 1;
    } else {
      // One replacement character stands for one byte, and reading resumes at the very next byte.
      AppendUtf8(out, 0xfffd);
    }
  }
  return out;
}

}  // namespace pelkar::exporter
