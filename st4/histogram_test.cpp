/*
 * Fills the histogram with chosen counts, runs both scans and compares the resulting levels.
 * Several rows sit right at the thresholds of 9504 and 317 pixels, where one pixel moves a level.
 */
#include "st4/histogram.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace st4 {
namespace {

using image::BkGround;
using image::Pixels;
using image::Range;

struct LevelCase {
  const char* what;
  std::vector<std::pair<int, int>> counts;  // value, count; the rest of the pixels at rest
  int rest;
  uint16_t bkGround;
  uint16_t range;
};

TEST(HistogramTest, DisplayLevels) {
  // In the first row 300 pixels at 200 miss 316.8, so the top scan goes on to 150, where the sum
  // is 680. With 9503 at 0, the single pixel at 1 completes 9504 and the level is 256.
  const LevelCase cases[] = {
      {"worked example", {{20, 10000}, {30, 21000}, {150, 380}, {200, 300}}, 30, 5120, 33280},
      {"worked example, 680 at 200", {{20, 10000}, {30, 21000}, {200, 680}}, 30, 5120, 46080},
      {"all 0", {}, 0, 0, 0},
      {"all 255", {}, 255, 65280, 0},
      {"all 26 (an empty file)", {}, 26, 6656, 0},
      {"9503 at 0 and 1 at 1", {{0, 9503}, {1, 1}}, 100, 256, 100 * 256 - 256},
      {"9504 at 0", {{0, 9504}}, 100, 0, 100 * 256},
      {"317 at 254", {{254, 317}}, 100, 100 * 256, 254 * 256 - 100 * 256},
      {"316 at 254 and 1 at 253", {{254, 316}, {253, 1}}, 100, 100 * 256, 253 * 256 - 100 * 256},
  };
  for (const LevelCase& c : cases) {
    ClearHisto();
    int counted = 0;
    for (auto [value, count] : c.counts) {
      for (int k = 0; k < count; ++k) CountPixel(static_cast<uint8_t>(value));
      counted += count;
    }
    // Topping up to Pixels meets the precondition of both scans.
    for (; counted < Pixels; ++counted) CountPixel(static_cast<uint8_t>(c.rest));
    FindBkGround();
    FindRange();
    EXPECT_EQ(BkGround, c.bkGround) << c.what;
    EXPECT_EQ(Range, c.range) << c.what;
  }
}

TEST(HistogramTest, ClearingStartsTheCountsAfresh) {
  for (int k = 0; k < 5; ++k) CountPixel(7);
  ClearHisto();
  CountPixel(7);
  EXPECT_EQ(Histo[7], 1);
}

}  // namespace
}  // namespace st4
