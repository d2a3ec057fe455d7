#include "st4/histogram.h"

namespace st4 {

HistoType Histo;
PixelSum FirstPassSum;
uint16_t BkGround;
uint16_t Range;

void ClearHisto() {
  for (int16_t& count : Histo) count = 0;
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
