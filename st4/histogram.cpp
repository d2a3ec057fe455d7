#include "st4/histogram.h"

namespace st4 {

HistoType Histo;
PixelSum FirstPassSum;
uint16_t BkGround;
uint16_t Range;

void ClearHisto() {
  for (int16_t& count : Histo) count = 0;
}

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

void CountPixel(uint8_t v) {
  ++Histo[v];
}

void FindBkGround() {
  int16_t j = 0;
  uint16_t sum = static_cast<uint16_t>(Histo[0]);
  while (services::RealLess(services::RealOfInt(sum), Lo)) {
    ++j;
    sum = static_cast<uint16_t>(sum + Histo[j]);
  }
  BkGround = static_cast<uint16_t>(j * 256);
}

void FindRange() {
  int16_t j = 255;
  uint16_t sum = static_cast<uint16_t>(Histo[255]);
  while (services::RealLess(services::RealOfInt(sum), Hi)) {
    --j;
    sum = static_cast<uint16_t>(sum + Histo[j]);
  }
  Range = static_cast<uint16_t>(j * 256 - BkGround);
}

}  // namespace st4
