#include "export/formats/stretch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace pelkar::exporter {

namespace {

// The pixel counts by value over the values the pixels can have (RangeOf), and the values at
// nearest ranks of the sorted pixels.
class Histogram {
 public:
  explicit Histogram(std::span<const std::uint16_t> pixels)
      : range_(RangeOf(pixels)),
        counts_((range_.largest >> range_.shift) + 1u, 0),
        total_(pixels.size()) {
    // Locals, unsigned, four at a time: the loop is most of the levels' cost.
    std::uint32_t* counts = counts_.data();
    const auto shift = static_cast<std::uint32_t>(range_.shift);
    const std::uint16_t* p = pixels.data();
    const std::uint16_t* end = p + pixels.size();
    for (; end - p >= 4; p += 4) {
      ++counts[std::uint32_t{p[0]} >> shift];
      ++counts[std::uint32_t{p[1]} >> shift];
      ++counts[std::uint32_t{p[2]} >> shift];
      ++counts[std::uint32_t{p[3]} >> shift];
    }
    for (; p < end; ++p) ++counts[std::uint32_t{*p} >> shift];
  }
  // The value at index round(fraction x (count - 1)) of the sorted pixels, for each fraction
  // (in increasing order), in one pass.
  template <std::size_t N>
  std::array<double, N> At(const std::array<double, N>& fractions) const {
    std::array<std::size_t, N> ranks{};
    for (std::size_t k = 0; k < N; ++k) ranks[k] = Rank(fractions[k]);
    std::array<double, N> values{};
    std::size_t next = 0;
    std::size_t seen = 0;
    for (std::size_t v = 0; v < counts_.size() && next < N; ++v) {
      seen += counts_[v];
      while (next < N && seen > ranks[next])
        values[next++] = static_cast<double>(v << range_.shift);
    }
    for (; next < N; ++next) values[next] = 65535.0;
    return values;
  }

 private:
  std::size_t Rank(double fraction) const {
    return static_cast<std::size_t>(std::llround(fraction * static_cast<double>(total_ - 1)));
  }
  ValueRange range_;
  std::vector<std::uint32_t> counts_;
  std::size_t total_;
};

double AsinhCurve(double t, double softening) {
  return std::asinh(t / softening) / std::asinh(1.0 / softening);
}

// Picture row j's sums (width of them): picture row j covers [j x height, (j + 1) x height)
// and image row k covers [k x outHeight, (k + 1) x outHeight), both in units of 1 / outHeight
// image rows; each image row counts by its overlap (at most height), and the overlaps of a
// picture row add up to height, so a sum is at most height x 65535 < 2^28.
void SumRow(std::span<const std::uint16_t> pixels, std::size_t width, std::uint32_t height,
            std::uint32_t outHeight, std::uint32_t j, std::uint32_t* sums) {
  const std::uint64_t h = height, n = outHeight;
  const std::uint64_t from = j * h, to = (j + 1) * h;
  for (std::uint64_t k = from / n; k < h && k * n < to; ++k) {
    const std::uint64_t start = std::max(k * n, from);
    const std::uint64_t end = std::min((k + 1) * n, to);
    // 16 bits by 16 bits: a multiplication the compiler can do for many columns at once.
    const auto weight = static_cast<std::uint16_t>(end - start);
    const std::uint16_t* row = pixels.data() + width * k;
    if (k == from / n) {
      for (std::size_t c = 0; c < width; ++c) sums[c] = std::uint32_t{weight} * row[c];
    } else {
      for (std::size_t c = 0; c < width; ++c) sums[c] += std::uint32_t{weight} * row[c];
    }
  }
}

// The rows of the image in the order of their brightest pixel, brightest first, with it.
std::vector<std::pair<std::uint16_t, std::uint32_t>> RowsByBrightest(
    std::span<const std::uint16_t> pixels, std::size_t width) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> rows(pixels.size() / width);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::uint16_t* row = pixels.data() + r * width;
    std::uint16_t brightest = 0;
    for (std::size_t c = 0; c < width; ++c) brightest = std::max(brightest, row[c]);
    rows[r] = {brightest, static_cast<std::uint32_t>(r)};
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& x, const auto& y) { return x.first > y.first; });
  return rows;
}

}  // namespace

ValueRange RangeOf(std::span<const std::uint16_t> pixels) {
  std::uint16_t bits = 0, largest = 0;
  for (std::uint16_t p : pixels) {
    bits = static_cast<std::uint16_t>(bits | p);
    largest = std::max(largest, p);
  }
  return {largest, bits == 0 ? 0 : std::countr_zero(bits)};
}

Curve::Curve(const Levels& levels)
    : levels_(levels), scale_(levels.softening > 0 ? std::asinh(1.0 / levels.softening) : 0) {}

double Curve::Tone(double value) const {
  if (!(levels_.white > levels_.black)) return value < levels_.black ? 0 : 1;
  double t = (value - levels_.black) / (levels_.white - levels_.black);
  if (!(t > 0)) return 0;
  if (t >= 1) return 1;
  return levels_.softening > 0 ? std::asinh(t / levels_.softening) / scale_ : t;
}

std::uint8_t Curve::Grey(double value) const {
  if (!(levels_.white > levels_.black)) return value < levels_.black ? 0 : 255;
  const double scaled = levels_.softening > 0
                            ? Tone(value) * 255.0
                            : (value - levels_.black) * 255.0 / (levels_.white - levels_.black);
  if (scaled <= 0) return 0;
  if (scaled >= 255) return 255;
  return static_cast<std::uint8_t>(std::lround(scaled));
}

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
  // A pixel counts no brighter than it is: once the white point is up to a row's brightest,
  // nothing in that row, or in the rows after it in this order, can raise it.
  const auto rows = RowsByBrightest(pixels, static_cast<std::size_t>(width));
  double white = black;
  for (const auto& [rowBrightest, index] : rows) {
    if (rowBrightest <= white) break;
    const auto r = static_cast<std::ptrdiff_t>(index);
    const std::uint16_t* row = pixels.data() + r * w;
    for (std::ptrdiff_t c = 0; c < w; ++c) {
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
  return white > black ? white : rows.empty() ? 0 : rows.front().first;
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
  return Curve(levels).Tone(value);
}

std::uint8_t Stretch(double value, const Levels& levels) {
  return Curve(levels).Grey(value);
}

int SquareHeight(int height, double xSize, double ySize) {
  const long rows = std::lround(static_cast<double>(height) * ySize / xSize);
  return rows < 1 ? 1 : static_cast<int>(rows);
}

std::vector<double> ResampleRows(std::span<const std::uint16_t> pixels, int width, int height,
                                 int outHeight) {
  const auto w = static_cast<std::size_t>(width);
  std::vector<double> means(w * static_cast<std::size_t>(outHeight));
  std::vector<std::uint32_t> sums(w);
  for (std::uint32_t j = 0; j < static_cast<std::uint32_t>(outHeight); ++j) {
    SumRow(pixels, w, static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(outHeight), j,
           sums.data());
    for (std::size_t c = 0; c < w; ++c)
      means[j * w + c] = static_cast<double>(sums[c]) / static_cast<double>(height);
  }
  return means;
}

GreyLookup::GreyLookup(const Levels& levels, std::uint32_t divisor, ValueRange range)
    : shift_(static_cast<std::uint32_t>(range.shift)) {
  const Curve curve(levels);
  const auto grey = [&](std::uint32_t sum) {
    return curve.Grey(static_cast<double>(sum) / static_cast<double>(divisor));
  };
  const std::uint32_t top = divisor * range.largest;
  // thresholds[g - 1]: the smallest sum whose grey is g or more, found from where the curve's
  // inverse puts it and checked against the curve itself (a search when the guess is off).
  std::array<std::uint32_t, 255> thresholds{};
  std::size_t count = 0;
  const double span = levels.white - levels.black;
  const double curveTop = levels.softening > 0 ? std::asinh(1.0 / levels.softening) : 0;
  const auto smallest = [&](std::uint32_t low, std::uint32_t high, int g) {
    while (low < high) {  // grey(high) >= g
      const std::uint32_t middle = low + (high - low) / 2;
      if (grey(middle) >= g) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    return low;
  };
  for (int g = 1; g <= 255; ++g) {
    const double tone = (g - 0.5) / 255.0;
    double value = levels.black;
    if (span > 0)
      value += span * (levels.softening > 0 ? levels.softening * std::sinh(tone * curveTop) : tone);
    const double guess = std::ceil(value * divisor);
    const std::uint32_t low = count > 0 ? thresholds[count - 1] : 0;
    auto at = static_cast<std::uint32_t>(
        std::clamp(guess, static_cast<double>(low), static_cast<double>(top)));
    if (grey(at) >= g) {
      if (at > low && grey(at - 1) >= g) at = smallest(low, at - 1, g);
    } else if (grey(top) < g) {
      break;  // no sum reaches this grey, nor any above it
    } else {
      at = at < top && grey(at + 1) >= g ? at + 1 : smallest(at + 1, top, g);
    }
    thresholds[count++] = at;
  }
  // Few enough sums: the grey of each, sum >> shift being its place.
  if ((top >> shift_) < DirectSums) {
    const std::size_t places = (top >> shift_) + 1;
    direct_.reserve(places);
    for (std::size_t g = 0; g <= count && direct_.size() < places; ++g) {
      // The places up to the first whose sum reaches thresholds[g] (a multiple of 2^shift).
      const std::size_t end =
          g < count ? std::min(places, (std::size_t{thresholds[g]} + (1u << shift_) - 1) >> shift_)
                    : places;
      if (end > direct_.size())
        direct_.insert(direct_.end(), end - direct_.size(), static_cast<std::uint8_t>(g));
    }
    return;
  }
  if (count == 0) {
    cells_.assign(1, Cell{std::numeric_limits<std::uint32_t>::max(), 0});
    return;
  }
  // Sums are taken from base on, where the grey is still 0 (or the first threshold is 0), up to
  // the last threshold, from where the grey stays.
  base_ = thresholds[0] > 0 ? thresholds[0] - 1 : 0;
  last_ = thresholds[count - 1];
  // A bucket is width 1 below 2^(bits + 1) and 1 / 2^bits of its value above; the thresholds
  // lie at least 1 / 255 of their distance from black apart, so from bits 9 on each bucket
  // holds one at most. Finer buckets where rounding puts two in one.
  for (bits_ = 9; bits_ <= 28; ++bits_) {
    const std::uint32_t x = last_ - base_;
    cells_.assign(Index(x) + 1, Cell{});
    std::size_t g = 0;
    bool fits = true;
    for (std::size_t i = 0; i < cells_.size() && fits; ++i) {
      const auto q = static_cast<std::uint32_t>(i >> bits_);
      const std::uint32_t shift = q == 0 ? 0 : q - 1;
      const std::uint64_t start =
          q == 0
              ? i
              : std::uint64_t{(static_cast<std::uint32_t>(i) & ((1u << bits_) - 1)) | (1u << bits_)}
                    << shift;
      const std::uint64_t end = start + (std::uint64_t{1} << shift);
      while (g < count && thresholds[g] - base_ <= start) ++g;
      cells_[i].below = static_cast<std::uint32_t>(g);
      cells_[i].threshold = std::numeric_limits<std::uint32_t>::max();
      if (g < count && thresholds[g] - base_ < end) {
        cells_[i].threshold = thresholds[g] - base_;
        fits = g + 1 >= count || thresholds[g + 1] - base_ >= end;
      }
    }
    if (fits) return;
  }
}

PictureRows::PictureRows(std::span<const std::uint16_t> pixels, int width, int height,
                         const Levels& levels, int outHeight)
    : pixels_(pixels),
      width_(static_cast<std::size_t>(width)),
      height_(static_cast<std::uint32_t>(height)),
      outHeight_(static_cast<std::uint32_t>(outHeight)),
      sums_(outHeight == height ? 0 : width_),
      grey_(levels, outHeight == height ? 1 : height_, RangeOf(pixels)) {}

void PictureRows::Next(std::uint8_t* row) {
  if (outHeight_ == height_) {
    grey_.Row(pixels_.data() + width_ * next_, row, width_);
  } else {
    SumRow(pixels_, width_, height_, outHeight_, next_, sums_.data());
    grey_.Row(sums_.data(), row, width_);
  }
  ++next_;
}

GreyImage Render(std::span<const std::uint16_t> pixels, int width, int height, const Levels& levels,
                 int outHeight) {
  GreyImage out{width, outHeight, {}};
  const auto w = static_cast<std::size_t>(width);
  out.pixels.resize(w * static_cast<std::size_t>(outHeight));
  PictureRows rows(pixels, width, height, levels, outHeight);
  for (std::size_t j = 0; j < static_cast<std::size_t>(outHeight); ++j)
    rows.Next(out.pixels.data() + j * w);
  return out;
}

}  // namespace pelkar::exporter
