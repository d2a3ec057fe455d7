// The pixel histogram and the two display levels derived from it.
#pragma once

#include <cstdint>

#include "services/real.h"

namespace st4 {

inline constexpr int Rows = 165;
inline constexpr int Cols = 192;
inline constexpr int Pixels = Rows * Cols;  // 31680

using HistoType = int16_t[256];

/// Count k is the number of pixel bytes of value k counted so far.
extern HistoType Histo;
/// Background level x 256.
extern uint16_t BkGround;
/// (top level - background level) x 256.
extern uint16_t Range;

/// The shares of the pixels, in per cent, that the bottom and the top scan look for.
inline constexpr int BottomPercent = 30;
inline constexpr int TopPercent = 1;
/// The thresholds of the two scans: 30 % of the pixels (9504) and 1 % (316.8).
inline const services::Real Lo = services::RealOf(Pixels * BottomPercent / 100.0L);
inline const services::Real Hi = services::RealOf(Pixels * TopPercent / 100.0L);

/// A checksum of pixel bytes, for telling whether two passes read the same pixels: the bytes
/// in words of eight (the first byte highest), each word mixed into the sum. All zero is the
/// sum of no bytes.
struct PixelSum {
  uint64_t mixed;
  uint64_t word;  // the bytes of the word being filled
  uint32_t bytes;
};

/// The sum of the pixels of the first pass.
extern PixelSum FirstPassSum;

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

/// Sets all 256 counts to 0.
void ClearHisto();

/// Adds one to the count of pixel value v.
void CountPixel(uint8_t v);

/// Bottom scan: the lowest level at or below which at least 9504 pixels lie, times 256.
/// Precondition: the counts total at least Lo (a complete pixel pass), or the scan runs past 255.
void FindBkGround();

/// Top scan: the highest level at or above which at least 317 pixels lie, less BkGround, x 256.
/// Preconditions: FindBkGround has run, and the counts total at least Hi.
void FindRange();

}  // namespace st4
