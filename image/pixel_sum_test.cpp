#include "image/pixel_sum.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace image {
namespace {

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
}  // namespace image
