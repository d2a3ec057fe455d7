/*
 * Counts pixel values, then adds the counts up from either end until the sum reaches Lo or Hi.
 * FindRange subtracts the level FindBkGround stored, so it runs second.
 */
#include "st4/histogram.h"

namespace st4 {

HistoType Histo;
image::PixelSum FirstPassSum;

void ClearHisto() {
  for (int16_t& count : Histo) count = 0;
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
  image::BkGround = static_cast<uint16_t>(j * 256);
}

void FindRange() {
  int16_t j = 255;
  uint16_t sum = static_cast<uint16_t>(Histo[255]);
  while (services::RealLess(services::RealOfInt(sum), Hi)) {
    --j;
    sum = static_cast<uint16_t>(sum + Histo[j]);
  }
  // With the scan stopped at 150 and BkGround 5120, this gives 38400 - 5120 = 33280.
  image::Range = static_cast<uint16_t>(j * 256 - image::BkGround);
}

}  // namespace st4
