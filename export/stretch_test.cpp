// The stretch arithmetic, the percentiles and the resampling of the rows.
#include "export/stretch.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelkar::exporter {
namespace {

struct StretchCase {
  double value;
  Levels levels;
  int grey;
};

TEST(Stretch, LinearRoundedClamped) {
  const Levels sample = HeaderLevels(6656, 3328);  // the bundled sample: 6656 to 9984
  EXPECT_EQ(sample.black, 6656);
  EXPECT_EQ(sample.white, 9984);
  const StretchCase cases[] = {
      {0, sample, 0},
      {6656, sample, 0},
      {6668, sample, 1},  // 0.92
      {6662, sample, 0},
      {6663, sample, 1},  // 0.46 and 0.536
      {8320, sample, 128},
      {9984, sample, 255},
      {9983, sample, 255},  // 254.92
      {9970, sample, 254},
      {65280, sample, 255},
      {0, {0, 65280}, 0},
      {256, {0, 65280}, 1},
      {32640, {0, 65280}, 128},
      {65280, {0, 65280}, 255},
      {127, {0, 255}, 127},
      {128, {0, 255}, 128},
      {-5, {0, 255}, 0},
      // White not above black: a step at black.
      {99, {100, 100}, 0},
      {100, {100, 100}, 255},
      {50, {100, 20}, 0},
      {100, {100, 20}, 255},
  };
  for (const StretchCase& c : cases)
    EXPECT_EQ(Stretch(c.value, c.levels), c.grey)
        << c.value << " in " << c.levels.black << " to " << c.levels.white;
}

TEST(Stretch, AutoLevelsArePercentilesByNearestRank) {
  std::vector<std::uint16_t> pixels(1001);
  for (std::size_t k = 0; k < pixels.size(); ++k)
    pixels[k] = static_cast<std::uint16_t>((1000 - k) * 10);  // 0 to 10000, unsorted
  const Levels levels = AutoLevels(pixels);
  EXPECT_EQ(levels.black, 50);    // rank round(0.005 x 1000) = 5
  EXPECT_EQ(levels.white, 9950);  // rank 995
  const std::vector<std::uint16_t> flat(100, 4096);
  EXPECT_EQ(AutoLevels(flat).black, 4096);
  EXPECT_EQ(AutoLevels(flat).white, 4096);
  const std::vector<std::uint16_t> one = {7};
  EXPECT_EQ(AutoLevels(one).black, 7);
  EXPECT_EQ(AutoLevels(std::vector<std::uint16_t>{}).white, 0);
  // A few hot pixels do not move the white level.
  std::vector<std::uint16_t> stars(10000, 1000);
  for (std::size_t k = 0; k < stars.size(); k += 2) stars[k] = 2000;
  for (std::size_t k = 0; k < 40; ++k) stars[k * 250] = 65535;
  EXPECT_EQ(AutoLevels(stars).black, 1000);
  EXPECT_EQ(AutoLevels(stars).white, 2000);
}

TEST(Stretch, SquareHeight) {
  EXPECT_EQ(SquareHeight(165, 0.0138, 0.0160), 191);  // 191.30
  EXPECT_EQ(SquareHeight(165, 0.0160, 0.0138), 142);  // 142.31
  EXPECT_EQ(SquareHeight(100, 0.01, 0.01), 100);
  EXPECT_EQ(SquareHeight(1, 0.02, 0.01), 1);  // 0.5 rounds up
  EXPECT_EQ(SquareHeight(1, 0.03, 0.01), 1);  // never below one row
}

TEST(Stretch, RenderCopiesRowsOneToOne) {
  const std::vector<std::uint16_t> pixels = {0, 255, 128, 64, 10, 20};
  const GreyImage grey = Render(pixels, 3, 2, {0, 255}, 2);
  EXPECT_EQ(grey.width, 3);
  EXPECT_EQ(grey.height, 2);
  EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{0, 255, 128, 64, 10, 20}));
}

TEST(Stretch, RenderInterpolatesBetweenRows) {
  // Two rows, 0 and 200, sampled at four rows: y = -0.25, 0.25, 0.75, 1.25, clamped.
  const std::vector<std::uint16_t> pixels = {0, 200};
  const GreyImage grey = Render(pixels, 1, 2, {0, 255}, 4);
  EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{0, 50, 150, 200}));
  // The first and last picture rows of the sample's shape are its first and last rows.
  std::vector<std::uint16_t> tall(165);
  for (std::size_t r = 0; r < tall.size(); ++r) tall[r] = static_cast<std::uint16_t>(r);
  const GreyImage shaped = Render(tall, 1, 165, {0, 255}, 191);
  ASSERT_EQ(shaped.pixels.size(), 191u);
  EXPECT_EQ(shaped.pixels.front(), 0);
  EXPECT_EQ(shaped.pixels.back(), 164);
  // Row 100 samples y = 100.5 x 165 / 191 - 0.5 = 86.32: 86.32 rounds to 86.
  EXPECT_EQ(shaped.pixels[100], 86);
  for (std::size_t j = 1; j < shaped.pixels.size(); ++j)
    EXPECT_GE(shaped.pixels[j], shaped.pixels[j - 1]);
}

}  // namespace
}  // namespace pelkar::exporter
