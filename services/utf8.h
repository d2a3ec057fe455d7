// UTF-8 and UTF-16, for a host whose system speaks UTF-16: the program holds names and reports
// as UTF-8 bytes, as it does on POSIX. Standard C++ only: no heap, no system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace services {

/// The start of a UTF-8 sequence that a write ended in the middle of, kept for the next one.
struct Utf8Carry {
  unsigned char bytes[3];
  uint8_t held;  // bytes[0..held) are a valid start still waiting for the rest
};

/// The most UTF-16 units that Utf8ToUtf16 makes of n bytes.
constexpr size_t Utf16Room(size_t n) {
  return 2 * n;
}

/// Decodes carry's bytes and in[0..n) into out (Utf16Room(n) units); yields the units made.
/// Each invalid byte, and each valid start cut short by a byte that cannot follow it, becomes one
/// U+FFFD; a valid start at the end of in is kept in carry instead.
size_t Utf8ToUtf16(Utf8Carry& carry, const char* in, size_t n, char16_t* out);

/// A start left in carry becomes one U+FFFD in out (1 unit); yields the units made (0 or 1).
size_t EndUtf8(Utf8Carry& carry, char16_t* out);

/// The UTF-8 bytes of one character of in[0..n) at the front (n > 0) into out (4 bytes); yields
/// the bytes made and sets used to the units taken. A lone surrogate becomes its three-byte form,
/// which is no valid UTF-8, so that a name holding it is never found.
int Utf16CharToUtf8(const char16_t* in, size_t n, size_t& used, char* out);

}  // namespace services
