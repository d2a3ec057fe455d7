#include "image/pixel_sum.h"

namespace image {

void AddWordsToSum(PixelSum& s, const uint8_t* bytes, int count) {
  for (const uint8_t* b = bytes; b + 8 <= bytes + count; b += 8) {
    // The first byte highest, as AddToSum shifts them in (one load where the compiler can).
    MixWord(s, static_cast<uint64_t>(b[0]) << 56 | static_cast<uint64_t>(b[1]) << 48 |
                   static_cast<uint64_t>(b[2]) << 40 | static_cast<uint64_t>(b[3]) << 32 |
                   static_cast<uint64_t>(b[4]) << 24 | static_cast<uint64_t>(b[5]) << 16 |
                   static_cast<uint64_t>(b[6]) << 8 | static_cast<uint64_t>(b[7]));
  }
  s.bytes += static_cast<uint32_t>(count);
}

bool SameSum(const PixelSum& a, const PixelSum& b) {
  return a.mixed == b.mixed && a.word == b.word && a.bytes == b.bytes;
}

}  // namespace image
