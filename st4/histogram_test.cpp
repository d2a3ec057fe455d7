#include "st4/histogram.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace st4 {
namespace {

struct LevelCase {
  const char* what;
  std::vector<std::pair<int, int>> counts;  // value, count; the rest of the pixels at rest
  int rest;
  uint16_t bkGround;
  uint16_t range;
};

TEST(HistogramTest, DisplayLevels) {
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

// The pixels of a pass, summed byte by byte as the first pass reads them.
PixelSum ByteSum(const std::vector<uint8_t>& pixels) {
  PixelSum s{};
  for (uint8_t v : pixels) AddToSum(s, v);
  return s;
}

TEST(PixelSumTest, RowsOfWordsSumAsTheBytesDoAndAChangeShows) {
  std::vector<uint8_t> pixels(31680);
  for (size_t k = 0; k < pixels.size(); ++k)
    pixels[k] = static_cast<uint8_t>((k * 37 + k / 7) % 251);
  PixelSum rows{};
  for (size_t row = 0; row < 165; ++row) AddWordsToSum(rows, pixels.data() + row * 192, 192);
  EXPECT_TRUE(SameSum(rows, ByteSum(pixels)));

  // Changes that keep the count, the sum or even the weighted sum of the bytes.
  struct Change {
    const char* what;
    std::vector<std::pair<size_t, int>> deltas;  // offset, added value
  } changes[] = {
      {"one byte", {{100, 1}}},
      {"the last byte", {{31679, 1}}},
      {"two bytes swapped",
       {{5, static_cast<int>(pixels[6]) - pixels[5]},
        {6, static_cast<int>(pixels[5]) - pixels[6]}}},
      {"+1 -2 +1", {{2000, 1}, {2001, -2}, {2002, 1}}},
      {"+1 and -1 a word apart", {{3000, 1}, {3008, -1}}},
  };
  for (const Change& c : changes) {
    std::vector<uint8_t> changed = pixels;
    for (auto [at, delta] : c.deltas) changed[at] = static_cast<uint8_t>(changed[at] + delta);
    EXPECT_FALSE(SameSum(ByteSum(changed), ByteSum(pixels))) << c.what;
  }
  std::vector<uint8_t> shorter(pixels.begin(), pixels.end() - 1);
  EXPECT_FALSE(SameSum(ByteSum(shorter), ByteSum(pixels))) << "one byte fewer";
}

}  // namespace
}  // namespace st4
