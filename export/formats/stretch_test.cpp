// The stretch arithmetic, the percentiles and the resampling of the rows.
#include "export/formats/stretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <utility>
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

// Noise of a fixed seed, so that the cases are the same on every run.
std::vector<std::uint16_t> Noise(std::size_t count, unsigned spread) {
  std::vector<std::uint16_t> pixels(count);
  std::uint32_t seed = 16;
  for (std::uint16_t& p : pixels) {
    seed = seed * 1664525u + 1013904223u;
    p = static_cast<std::uint16_t>(30000 + (seed >> 16) % spread);
  }
  return pixels;
}

TEST(Stretch, RowsAveragedByArea) {
  // Two rows, 0 and 200, over four rows: each picture row lies within one image row.
  EXPECT_EQ(ResampleRows(std::vector<std::uint16_t>{0, 200}, 1, 2, 4),
            (std::vector<double>{0, 0, 200, 200}));
  // Three rows over two: the middle row is split in halves, 1 x a + 0.5 x b over 1.5.
  EXPECT_EQ(ResampleRows(std::vector<std::uint16_t>{0, 300, 600}, 1, 3, 2),
            (std::vector<double>{100, 500}));
  // Twice as many rows as needed: averaged pair by pair, column by column.
  const std::vector<std::uint16_t> tall = {10, 1, 20, 3, 31, 5, 41, 7, 65535, 0, 65534, 2};
  EXPECT_EQ(ResampleRows(tall, 2, 6, 3), (std::vector<double>{15, 2, 36, 6, 65534.5, 1}));
  // One row out of many: the mean of them all.
  EXPECT_EQ(ResampleRows(std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7}, 1, 7, 1),
            std::vector<double>{4});
  // The same rows: a copy.
  EXPECT_EQ(ResampleRows(tall, 2, 6, 6), std::vector<double>(tall.begin(), tall.end()));
}

TEST(Stretch, AConstantImageStaysConstantAndNoiseDoesNotBeat) {
  for (auto [height, outHeight] : {std::pair{165, 191}, {165, 142}, {7, 1}, {191, 165}, {3, 7}}) {
    const std::vector<std::uint16_t> flat(static_cast<std::size_t>(height) * 3, 51234);
    for (double mean : ResampleRows(flat, 3, height, outHeight))
      ASSERT_EQ(mean, 51234) << height << " to " << outHeight;
    const GreyImage grey = Render(flat, 3, height, {51234, 51234, 0}, outHeight);
    ASSERT_EQ(grey.height, outHeight);
    for (std::uint8_t g : grey.pixels) ASSERT_EQ(g, 255);
  }
  // The sample's shape, on noise: every picture row of 192 columns has about the same spread.
  // Interpolating between two rows halves the variance where a picture row falls midway and
  // keeps it where it falls on a row, beating with the period 191 / 26 = 7.35 rows; averaging
  // by area mixes a row with at most the part of a neighbour that it covers.
  const int width = 4096;
  const std::vector<std::uint16_t> noise = Noise(static_cast<std::size_t>(width) * 165, 2000);
  const std::vector<double> means = ResampleRows(noise, width, 165, 191);
  double low = 1e300, high = 0;
  for (int j = 0; j < 191; ++j) {
    double sum = 0, squares = 0;
    for (int c = 0; c < width; ++c) {
      const double v = means[static_cast<std::size_t>(j * width + c)];
      sum += v;
      squares += v * v;
    }
    const double variance = squares / width - (sum / width) * (sum / width);
    low = std::min(low, variance);
    high = std::max(high, variance);
  }
  // 165 / 191 of a row each: the mix of two rows in a picture row is at worst 0.57 : 0.43,
  // which keeps 0.51 of the variance; the best keeps all of it.
  EXPECT_GT(low / high, 0.45) << low << " to " << high;
}

// A frame of rows x columns at the sky level with pixels set: {row, column, value}.
std::vector<std::uint16_t> Frame(int rows, int columns, std::uint16_t sky,
                                 std::initializer_list<std::array<int, 3>> set) {
  std::vector<std::uint16_t> pixels(static_cast<std::size_t>(rows * columns), sky);
  for (const auto& [r, c, value] : set)
    pixels[static_cast<std::size_t>(r * columns + c)] = static_cast<std::uint16_t>(value);
  return pixels;
}

TEST(Stretch, WhitePointIgnoresLoneHotPixels) {
  struct Case {
    const char* what;
    int rows, columns;
    std::vector<std::uint16_t> pixels;
    double black, white;
  };
  const Case cases[] = {
      {"a lone hot pixel on a sky with a little noise: the sky's own top", 5, 5,
       Frame(5, 5, 100, {{0, 0, 106}, {0, 1, 110}, {2, 2, 60000}}), 100, 110},
      {"a star whose neighbours share its peak counts whole", 5, 5,
       Frame(5, 5, 100, {{2, 2, 1000}, {2, 1, 600}, {1, 2, 580}}), 100, 1000},
      {"an undersampled star: its peak counts twice its brightest neighbour's height", 5, 5,
       Frame(5, 5, 100, {{2, 2, 1000}, {2, 3, 300}}), 100, 500},
      {"two hot pixels side by side are no lone pixel", 5, 5,
       Frame(5, 5, 100, {{0, 1, 104}, {3, 3, 60000}, {3, 4, 59000}}), 100, 60000},
      {"a star and hot pixels in the corners and on the edges", 5, 5,
       Frame(
           5, 5, 100,
           {{0, 0, 65535}, {4, 4, 65535}, {0, 4, 65000}, {2, 0, 64000}, {2, 2, 900}, {1, 2, 700}}),
       100, 900},
      {"a flat frame with a hot pixel: nothing above black but it, so it is white", 4, 4,
       Frame(4, 4, 100, {{1, 1, 60000}}), 100, 60000},
      {"one row", 1, 6, Frame(1, 6, 100, {{0, 1, 800}, {0, 2, 700}, {0, 4, 60000}}), 100, 800},
      {"one column", 6, 1, Frame(6, 1, 100, {{1, 0, 800}, {2, 0, 700}, {4, 0, 60000}}), 100, 800},
      {"one pixel", 1, 1, Frame(1, 1, 100, {}), 100, 100},
      {"below black everywhere but a lone pixel", 3, 3, Frame(3, 3, 50, {{1, 1, 70}}), 100, 70},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.pixels.size(), static_cast<std::size_t>(c.rows * c.columns)) << c.what;
    EXPECT_EQ(WhitePoint(c.pixels, c.columns, c.black), c.white) << c.what;
  }
  EXPECT_EQ(WhitePoint(std::vector<std::uint16_t>{}, 1, 0), 0);
}

// The search that the look-up replaced, kept as its reference: thresholds_[g - 1] is the
// value where the asinh curve reaches g - 0.5 levels; a bucket of the range that holds no
// threshold knows its grey at once, a value in any other is counted by a binary search over
// the thresholds, and a value within a hair of a threshold takes Stretch itself.
class SearchedGrey {
 public:
  explicit SearchedGrey(const Levels& levels) : levels_(levels) {
    const double span = levels.white - levels.black;
    const double top = std::asinh(1.0 / levels.softening);
    for (int g = 1; g <= 255; ++g)
      thresholds_[static_cast<std::size_t>(g - 1)] =
          levels.black + span * levels.softening * std::sinh((g - 0.5) / 255.0 * top);
    hair_ = span * 1e-9;
    perBucket_ = Buckets / span;
    for (std::size_t b = 0; b < Buckets; ++b) {
      const double start = levels.black + static_cast<double>(b) / perBucket_;
      const double end = levels.black + static_cast<double>(b + 1) / perBucket_;
      const auto first = std::upper_bound(thresholds_.begin(), thresholds_.end(), start - hair_);
      const bool clear = first == thresholds_.end() || *first >= end + hair_;
      grey_[b] = clear ? static_cast<std::int16_t>(first - thresholds_.begin()) : -1;
    }
  }
  std::uint8_t operator()(double value) const {
    if (!(value > levels_.black)) return 0;
    if (value >= levels_.white) return 255;
    const auto bucket = static_cast<std::size_t>((value - levels_.black) * perBucket_);
    if (bucket < Buckets && grey_[bucket] >= 0) return static_cast<std::uint8_t>(grey_[bucket]);
    const auto above = std::upper_bound(thresholds_.begin(), thresholds_.end(), value);
    if ((above != thresholds_.end() && *above - value < hair_) ||
        (above != thresholds_.begin() && value - above[-1] < hair_))
      return Stretch(value, levels_);
    return static_cast<std::uint8_t>(above - thresholds_.begin());
  }

 private:
  static constexpr std::size_t Buckets = 4096;
  Levels levels_;
  std::array<double, 255> thresholds_{};
  std::array<std::int16_t, Buckets> grey_{};
  double hair_ = 0;
  double perBucket_ = 0;
};

TEST(Stretch, TheLookUpGivesWhatTheSearchGaveForEverySumOfEachDivisor) {
  struct Case {
    const char* what;
    Levels levels;
  };
  const Case cases[] = {
      {"asinh, a sky just above black (the sample's kind)", {6656, 65280, 4.2e-4}},
      {"asinh, a very small softening: thresholds a fraction of a count apart",
       {1000, 65535, 1e-7}},
      {"asinh, a large softening: nearly linear", {200, 40000, 50}},
      {"asinh, a narrow range", {30000, 30040, 0.01}},
      {"linear (--stretch header, auto)", {6656, 9984, 0}},
      {"linear, white beyond the words: grey never reaches 255", {100, 100000, 0}},
      {"white not above black: a step", {700, 700, 0}},
      {"black at 0", {0, 255, 0}},
  };
  for (const Case& c : cases) {
    const bool searched = c.levels.softening > 0;  // the search served the asinh curve only
    const SearchedGrey search(searched ? c.levels : Levels{0, 1, 1});
    for (std::uint32_t divisor : {1u, 2u, 3u, 165u, 242u}) {
      const GreyLookup lookup(c.levels, divisor);
      for (std::uint32_t sum = 0; sum <= divisor * 65535u; ++sum) {
        const double value = static_cast<double>(sum) / static_cast<double>(divisor);
        const int expected = searched ? search(value) : Stretch(value, c.levels);
        if (lookup(sum) != expected)
          FAIL() << c.what << ": sum " << sum << " of divisor " << divisor << " gives "
                 << int{lookup(sum)} << ", the search " << expected;
      }
    }
    // Pixels of a narrower range: the sums of divisor of them, multiples of 2^shift up to
    // divisor x largest (an ST-4 frame's words are its bytes x 256).
    for (const ValueRange range :
         {ValueRange{65280, 8}, ValueRange{65520, 4}, ValueRange{1000, 0}}) {
      for (std::uint32_t divisor : {1u, 3u, 165u, 242u}) {
        const GreyLookup lookup(c.levels, divisor, range);
        for (std::uint32_t sum = 0; sum <= divisor * range.largest; sum += 1u << range.shift) {
          const double value = static_cast<double>(sum) / static_cast<double>(divisor);
          const int expected = searched ? search(value) : Stretch(value, c.levels);
          if (lookup(sum) != expected)
            FAIL() << c.what << ": sum " << sum << " of divisor " << divisor << " up to "
                   << range.largest << " in steps of " << (1u << range.shift) << " gives "
                   << int{lookup(sum)} << ", the search " << expected;
        }
      }
    }
    // The largest divisor, 4096 rows: on a stride, and every sum of a stride where the grey
    // changes (the grey only grows, so that finds every threshold).
    const GreyLookup lookup(c.levels, 4096);
    const auto reference = [&](std::uint32_t sum) {
      const double value = static_cast<double>(sum) / 4096.0;
      return searched ? search(value) : Stretch(value, c.levels);
    };
    constexpr std::uint32_t Top = 4096u * 65535u, Stride = 4099;
    int before = reference(0);
    for (std::uint32_t from = 0; from < Top;) {
      const std::uint32_t to = std::min(from + Stride, Top);
      const int grey = reference(to);
      for (std::uint32_t sum = grey == before ? to : from + 1; sum <= to; ++sum)
        ASSERT_EQ(lookup(sum), reference(sum)) << c.what << ": sum " << sum << " of 4096";
      before = grey;
      from = to;
    }
  }
}

TEST(Stretch, AsinhLevels) {
  // Sky at 1000 to 1100 in 100 rows of 1000, 300 stars up to 59707 (each peak shared by its
  // four neighbours at 70 %) and 40 hot pixels at 65535 between them: black at the 0.5th
  // percentile, white at the brightest star, and the median shown at a fifth of full scale.
  constexpr std::size_t Width = 1000;
  std::vector<std::uint16_t> field = Noise(100000, 101);
  for (std::uint16_t& p : field) p = static_cast<std::uint16_t>(p - 29000);
  for (std::size_t k = 0; k < 300; ++k) {
    const std::size_t at = (5 + k / 30 * 9) * Width + 5 + k % 30 * 33;
    const auto peak = static_cast<std::uint16_t>(2000 + k * 193);
    field[at] = peak;
    for (std::size_t next : {at - 1, at + 1, at - Width, at + Width})
      field[next] = static_cast<std::uint16_t>(peak * 7 / 10);
  }
  for (std::size_t k = 0; k < 40; ++k) field[(9 + k / 10 * 9) * Width + 20 + k % 10 * 90] = 65535;
  const Levels levels = AsinhLevels(field, Width);
  EXPECT_EQ(levels.black, 1000);
  EXPECT_EQ(levels.white, 2000 + 299 * 193) << "the hot pixels would have set 65535";
  ASSERT_GT(levels.softening, 0);
  std::vector<std::uint16_t> sorted = field;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  EXPECT_NEAR(Tone(median, levels), AsinhMedianGrey, 1e-9);
  EXPECT_EQ(Stretch(median, levels), 51);
  // A star keeps its shape: grey still grows all the way up, and only the brightest is white.
  EXPECT_LT(Stretch(levels.white * 0.9, levels), Stretch(levels.white * 0.99, levels));
  EXPECT_LT(Stretch(levels.white - 0.05 * (levels.white - levels.black), levels), 255);
  EXPECT_EQ(Stretch(levels.white, levels), 255);
  EXPECT_EQ(Stretch(levels.black, levels), 0);
  EXPECT_EQ(Stretch(0, levels), 0);
  EXPECT_GT(Stretch(levels.black + 10, levels), 5) << "faint detail is lifted";
  for (double v = levels.black; v < levels.white; v += 97)
    ASSERT_LE(Stretch(v, levels), Stretch(v + 97, levels)) << v;

  // The picture gives what Stretch gives, for every word and for the means of a resampling.
  std::vector<std::uint16_t> ramp(65536);
  for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<std::uint16_t>(k);
  const GreyImage words = Render(ramp, 65536, 1, levels, 1);
  for (std::size_t k = 0; k < ramp.size(); ++k)
    ASSERT_EQ(words.pixels[k], Stretch(static_cast<double>(k), levels)) << k;
  const std::vector<double> means = ResampleRows(ramp, 4096, 16, 21);
  const GreyImage resampled = Render(ramp, 4096, 16, levels, 21);
  for (std::size_t k = 0; k < means.size(); ++k)
    ASSERT_EQ(resampled.pixels[k], Stretch(means[k], levels)) << means[k];

  // A median already bright, or no brighter than black: linear.
  std::vector<std::uint16_t> bright(100, 900);
  bright[0] = 0;
  bright[1] = 1000;
  EXPECT_EQ(AsinhLevels(bright, 10).softening, 0);
  EXPECT_EQ(AsinhLevels(bright, 10).black, 0);
  EXPECT_EQ(AsinhLevels(bright, 10).white, 1000);
  std::vector<std::uint16_t> dark(100, 0);
  dark[99] = 500;
  EXPECT_EQ(AsinhLevels(dark, 10).softening, 0);
  EXPECT_EQ(AsinhLevels(dark, 10).white, 500);  // lone, but nothing else is above black
  const std::vector<std::uint16_t> flat(10, 7);
  EXPECT_EQ(AsinhLevels(flat, 5).black, 7);
  EXPECT_EQ(AsinhLevels(flat, 5).white, 7);
  EXPECT_EQ(Stretch(7, AsinhLevels(flat, 5)), 255);
  EXPECT_EQ(AsinhLevels(std::vector<std::uint16_t>{}, 1).white, 0);
}

}  // namespace
}  // namespace pelkar::exporter
