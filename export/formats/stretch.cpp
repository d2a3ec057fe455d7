#include "export/formats/stretch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace pelkar::exporter {

namespace {

// The pixel counts by value, and the values at nearest ranks of the sorted pixels.
class Histogram {
 public:
  explicit Histogram(std::span<const std::uint16_t> pixels)
      : counts_(65536, 0), total_(pixels.size()) {
    for (std::uint16_t p : pixels) ++counts_[p];
  }
  // The value at index round(fraction x (count - 1)) of the sorted pixels, for each fraction
  // (in increasing order), in one pass.
  template <std::size_t N>
  std::array<double, N> At(const std::array<double, N>& fractions) const {
    std::array<double, N> values{};
    std::size_t next = 0;
    std::size_t seen = 0;
    for (std::size_t v = 0; v < counts_.size() && next < N; ++v) {
      seen += counts_[v];
      while (next < N && seen > Rank(fractions[next])) values[next++] = static_cast<double>(v);
    }
    for (; next < N; ++next) values[next] = 65535.0;
    return values;
  }

 private:
  std::size_t Rank(double fraction) const {
    return static_cast<std::size_t>(std::llround(fraction * static_cast<double>(total_ - 1)));
  }
  std::vector<std::uint32_t> counts_;
  std::size_t total_;
};

double AsinhCurve(double t, double softening) {
  return std::asinh(t / softening) / std::asinh(1.0 / softening);
}

// Stretch by comparisons, for the asinh curve that is dear to evaluate: thresholds_[g - 1] is
// the value where the curve reaches g - 0.5 levels, so a value's grey is the count of
// thresholds at or below it. The range from black to white is cut into buckets, and a bucket
// that holds no threshold (most of them) knows its grey at once. A value within a hair of a
// threshold takes Stretch itself, so the table gives what Stretch gives.
class GreyTable {
 public:
  explicit GreyTable(const Levels& levels) : levels_(levels) {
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
  std::array<std::int16_t, Buckets> grey_{};  // -1: a threshold lies in the bucket
  double hair_ = 0;
  double perBucket_ = 0;
};

// Calls emit(row, sums, divisor) for each picture row: the row's means are sums[c] / divisor.
// Picture row j covers [j x height, (j + 1) x height) and image row k covers
// [k x outHeight, (k + 1) x outHeight), both in units of 1 / outHeight image rows; each image
// row counts by its overlap, and the overlaps of a picture row add up to height.
template <class Emit>
void ResampleByArea(std::span<const std::uint16_t> pixels, int width, int height, int outHeight,
                    Emit emit) {
  const auto w = static_cast<std::size_t>(width);
  std::vector<std::uint64_t> sums(w);
  const auto h = static_cast<std::uint64_t>(height);
  const auto n = static_cast<std::uint64_t>(outHeight);
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t from = j * h, to = (j + 1) * h;
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint64_t k = from / n; k < h && k * n < to; ++k) {
      const std::uint64_t start = k * n > from ? k * n : from;
      const std::uint64_t end = (k + 1) * n < to ? (k + 1) * n : to;
      const std::uint64_t weight = end - start;
      const std::uint16_t* row = pixels.data() + w * k;
      for (std::size_t c = 0; c < w; ++c) sums[c] += weight * row[c];
    }
    emit(static_cast<std::size_t>(j), sums.data(), h);
  }
}

}  // namespace

Levels HeaderLevels(std::uint32_t background, std::uint32_t range) {
  return {static_cast<double>(background), static_cast<double>(background) + range, 0};
}

Levels AutoLevels(std::span<const std::uint16_t> pixels) {
  if (pixels.empty()) return {};
  const auto [black, white] = Histogram(pixels).At(std::array{0.005, 0.995});
  return {black, white, 0};
}

double WhitePoint(std::span<const std::uint16_t> pixels, int width, double black) {
  if (pixels.empty() || width < 1) return 0;
  const auto w = static_cast<std::ptrdiff_t>(width);
  const auto h = static_cast<std::ptrdiff_t>(pixels.size()) / w;
  double white = black;
  std::uint16_t brightest = 0;
  for (std::ptrdiff_t r = 0; r < h; ++r) {
    const std::uint16_t* row = pixels.data() + r * w;
    for (std::ptrdiff_t c = 0; c < w; ++c) {
      brightest = std::max(brightest, row[c]);
      const double value = row[c];
      if (value <= white) continue;  // it cannot raise the white point
      std::uint16_t neighbour = 0;
      bool any = false;
      for (std::ptrdiff_t dr = r > 0 ? -1 : 0; dr <= (r + 1 < h ? 1 : 0); ++dr)
        for (std::ptrdiff_t dc = c > 0 ? -1 : 0; dc <= (c + 1 < w ? 1 : 0); ++dc) {
          if (dr == 0 && dc == 0) continue;
          neighbour = std::max(neighbour, row[dr * w + c + dc]);
          any = true;
        }
      const double supported = any ? black + 2.0 * (neighbour - black) : value;
      white = std::max(white, std::min(value, supported));
    }
  }
  // Nothing above black but lone pixels (a dark frame with hot pixels): the brightest shows.
  return white > black ? white : brightest;
}

Levels AsinhLevels(std::span<const std::uint16_t> pixels, int width) {
  if (pixels.empty()) return {};
  const auto [black, median] = Histogram(pixels).At(std::array{0.005, 0.5});
  Levels levels{black, WhitePoint(pixels, width, black), 0};
  if (!(levels.white > levels.black)) return levels;
  const double t = (median - levels.black) / (levels.white - levels.black);
  if (t <= 0 || t >= AsinhMedianGrey) return levels;
  // The curve at the median grows as the softening shrinks: bisect its logarithm.
  double low = std::log(1e-12), high = std::log(1e3);
  for (int step = 0; step < 80; ++step) {
    const double middle = (low + high) / 2;
    if (AsinhCurve(t, std::exp(middle)) > AsinhMedianGrey) {
      low = middle;
    } else {
      high = middle;
    }
  }
  levels.softening = std::exp((low + high) / 2);
  return levels;
}

double Tone(double value, const Levels& levels) {
  if (!(levels.white > levels.black)) return value < levels.black ? 0 : 1;
  double t = (value - levels.black) / (levels.white - levels.black);
  if (!(t > 0)) return 0;
  if (t >= 1) return 1;
  return levels.softening > 0 ? AsinhCurve(t, levels.softening) : t;
}

std::uint8_t Stretch(double value, const Levels& levels) {
  if (!(levels.white > levels.black)) return value < levels.black ? 0 : 255;
  const double scaled = levels.softening > 0
                            ? Tone(value, levels) * 255.0
                            : (value - levels.black) * 255.0 / (levels.white - levels.black);
  if (scaled <= 0) return 0;
  if (scaled >= 255) return 255;
  return static_cast<std::uint8_t>(std::lround(scaled));
}

int SquareHeight(int height, double xSize, double ySize) {
  const long rows = std::lround(static_cast<double>(height) * ySize / xSize);
  return rows < 1 ? 1 : static_cast<int>(rows);
}

std::vector<double> ResampleRows(std::span<const std::uint16_t> pixels, int width, int height,
                                 int outHeight) {
  const auto w = static_cast<std::size_t>(width);
  std::vector<double> means(w * static_cast<std::size_t>(outHeight));
  ResampleByArea(pixels, width, height, outHeight,
                 [&](std::size_t j, const std::uint64_t* sums, std::uint64_t divisor) {
                   for (std::size_t c = 0; c < w; ++c)
                     means[j * w + c] = static_cast<double>(sums[c]) / static_cast<double>(divisor);
                 });
  return means;
}

namespace {

template <class Grey>
GreyImage RenderWith(std::span<const std::uint16_t> pixels, int width, int height, int outHeight,
                     const Grey& grey) {
  GreyImage out{width, outHeight, {}};
  const auto w = static_cast<std::size_t>(width);
  out.pixels.resize(w * static_cast<std::size_t>(outHeight));
  if (outHeight == height) {
    for (std::size_t k = 0; k < out.pixels.size(); ++k) out.pixels[k] = grey(pixels[k]);
    return out;
  }
  ResampleByArea(pixels, width, height, outHeight,
                 [&](std::size_t j, const std::uint64_t* sums, std::uint64_t divisor) {
                   for (std::size_t c = 0; c < w; ++c)
                     out.pixels[j * w + c] =
                         grey(static_cast<double>(sums[c]) / static_cast<double>(divisor));
                 });
  return out;
}

}  // namespace

GreyImage Render(std::span<const std::uint16_t> pixels, int width, int height, const Levels& levels,
                 int outHeight) {
  if (levels.softening > 0 && levels.white > levels.black)
    return RenderWith(pixels, width, height, outHeight, GreyTable(levels));
  return RenderWith(pixels, width, height, outHeight,
                    [&levels](double value) { return Stretch(value, levels); });
}

}  // namespace pelkar::exporter
