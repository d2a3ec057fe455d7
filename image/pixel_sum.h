// A checksum of pixel bytes, for telling whether the two passes over the ST-4 file read the same
// pixels: the reader sums the first, the writer the second.
#pragma once

#include <cstdint>

namespace image {

/// The bytes in words of eight (the first byte highest), each word mixed into the sum. All zero
/// is the sum of no bytes.
struct PixelSum {
  uint64_t mixed;
  uint64_t word;  // the bytes of the word being filled
  uint32_t bytes;
};

/// Mixes a whole word of eight bytes into the sum (an odd multiplier: a changed word always
/// shows).
inline void MixWord(PixelSum& s, uint64_t word) {
  s.mixed = (s.mixed ^ word) * 0x9E3779B97F4A7C15u;
  s.mixed ^= s.mixed >> 29;
}

/// Adds pixel value v to the sum s.
inline void AddToSum(PixelSum& s, uint8_t v) {
  s.word = (s.word << 8) | v;
  if ((++s.bytes & 7) == 0) {
    MixWord(s, s.word);
    s.word = 0;
  }
}

/// Adds count bytes (a multiple of 8) to a sum that holds a multiple of 8 bytes; the same as
/// AddToSum on each byte.
void AddWordsToSum(PixelSum& s, const uint8_t* bytes, int count);

/// True when the two sums are of the same bytes (as far as a 64-bit sum can tell).
bool SameSum(const PixelSum& a, const PixelSum& b);

}  // namespace image
