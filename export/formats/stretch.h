// From 16-bit ST-6 pixels to a picture: the display levels (from the header or from the
// pixels), the linear and the asinh stretch, and the area-weighted resampling of the rows that
// gives the picture square pixels.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelkar::exporter {

/// How a picture's levels are chosen (--stretch): Background and Range of the header, the
/// percentiles of the pixels (AutoLevels), or the asinh curve (AsinhLevels).
enum class StretchMode { Header, Auto, Asinh };

/// The pixel value shown black, the one shown white, and the curve between them: linear when
/// softening is 0, else grey = asinh(t / softening) / asinh(1 / softening) of the fraction t
/// of the way from black to white.
struct Levels {
  double black = 0;
  double white = 0;
  double softening = 0;
};

/// Background to black, Background + Range to white, linear.
Levels HeaderLevels(std::uint32_t background, std::uint32_t range);
/// The 0.5th percentile to black, the 99.5th to white, linear (nearest rank over the sorted
/// pixels: the value at index round(p x (count - 1))). No pixels give 0 and 0.
Levels AutoLevels(std::span<const std::uint16_t> pixels);
/// The white point that a few lone hot pixels cannot move: the brightest pixel, each pixel
/// counted at most twice as far above black as the brightest of the (up to) eight around it. A
/// star's peak, which its neighbours share, counts whole; a hot pixel counts as little more
/// than the sky beside it. When that leaves nothing above black, the brightest pixel. Rows of
/// width pixels; no pixels give 0.
double WhitePoint(std::span<const std::uint16_t> pixels, int width, double black);
/// The 0.5th percentile to black, WhitePoint to white, and the asinh softening that shows the
/// median (the sky of a star field) at AsinhMedianGrey of full scale; linear when the median
/// is that bright already or no brighter than black. Rows of width pixels; no pixels give 0
/// and 0.
Levels AsinhLevels(std::span<const std::uint16_t> pixels, int width);
inline constexpr double AsinhMedianGrey = 0.2;

/// The values that an image's pixels take: none above largest, each a multiple of 2^shift (the
/// low bits that every one of them has zero: an ST-4 frame's words are its bytes x 256).
struct ValueRange {
  std::uint16_t largest = 65535;
  int shift = 0;
};
/// The range of these pixels (largest 0, shift 0 for none or all zero).
ValueRange RangeOf(std::span<const std::uint16_t> pixels);

/// The fraction of full scale (0 to 1) that the levels give a value, unrounded and clamped.
double Tone(double value, const Levels& levels);
/// Tone x 255, rounded to the nearest level. When white is not above black, values below black
/// are 0 and the others 255.
std::uint8_t Stretch(double value, const Levels& levels);

/// Tone and Stretch of one set of levels, the curve's scale taken once: the same results.
class Curve {
 public:
  explicit Curve(const Levels& levels);
  double Tone(double value) const;
  std::uint8_t Grey(double value) const;

 private:
  Levels levels_;
  double scale_;  // asinh(1 / softening)
};

/// The number of picture rows that gives square pixels: height x ySize / xSize, rounded, at
/// least 1. 165 rows of 0.0160 mm pixels 0.0138 mm wide give 191.
int SquareHeight(int height, double xSize, double ySize);

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row by row, top row first
};

struct WordImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> pixels;  // row by row, top row first
};

/// The rows resampled to outHeight by area: picture row j covers the image rows from
/// j x height / outHeight to (j + 1) x height / outHeight and is the exact mean of what it
/// covers, each row weighted by the part of it covered. Row by row, outHeight x width means.
std::vector<double> ResampleRows(std::span<const std::uint16_t> pixels, int width, int height,
                                 int outHeight);

/// Stretch of the mean sum / divisor of a resampling by one look-up: exactly
/// Stretch(double(sum) / divisor, levels) for every sum of divisor values in range (divisor 1
/// to 4096; 1: the pixel words themselves), from 0 to divisor x range.largest.
class GreyLookup {
 public:
  GreyLookup(const Levels& levels, std::uint32_t divisor, ValueRange range = {});
  std::uint8_t operator()(std::uint32_t sum) const {
    if (!direct_.empty()) return direct_[sum >> shift_];
    const std::uint32_t x = std::min(std::max(sum, base_), last_) - base_;
    const Cell& cell = cells_[Index(x)];
    return static_cast<std::uint8_t>(cell.below + (x >= cell.threshold ? 1 : 0));
  }
  /// The greys of count sums, into out.
  template <class Sum>
  void Row(const Sum* sums, std::uint8_t* out, std::size_t count) const {
    if (!direct_.empty()) {
      // Locals, and four at a time: a store to out could be to anything else.
      const std::uint8_t* grey = direct_.data();
      const std::uint32_t shift = shift_;
      std::size_t c = 0;
      for (; c + 4 <= count; c += 4) {
        const std::uint8_t g0 = grey[sums[c] >> shift], g1 = grey[sums[c + 1] >> shift];
        const std::uint8_t g2 = grey[sums[c + 2] >> shift], g3 = grey[sums[c + 3] >> shift];
        out[c] = g0, out[c + 1] = g1, out[c + 2] = g2, out[c + 3] = g3;
      }
      for (; c < count; ++c) out[c] = grey[sums[c] >> shift];
    } else {
      for (std::size_t c = 0; c < count; ++c) out[c] = (*this)(sums[c]);
    }
  }

 private:
  // Up to this many sums a place of its own: sum >> shift, the grey at once.
  static constexpr std::uint32_t DirectSums = 1u << 16;
  std::vector<std::uint8_t> direct_;
  std::uint32_t shift_ = 0;
  // Beyond, below 2^(bits + 1) a cell for each x; above, 2^bits cells for each power of two.
  std::size_t Index(std::uint32_t x) const {
    const auto shift = static_cast<std::uint32_t>(std::bit_width(x | (1u << bits_))) - (bits_ + 1);
    return (x >> shift) + (std::size_t{shift} << bits_);
  }
  // The grey of the cell's first x, and the x in the cell from which it is one more.
  struct Cell {
    std::uint32_t threshold = 0;
    std::uint32_t below = 0;
  };
  std::vector<Cell> cells_;
  std::uint32_t base_ = 0;  // the sum of x = 0
  std::uint32_t last_ = 0;  // the sum from which the grey stays
  std::uint32_t bits_ = 9;
};

/// The stretched picture's rows one after the other, resampled by area to outHeight rows (the
/// image's own when outHeight is height), each grey one look-up.
class PictureRows {
 public:
  PictureRows(std::span<const std::uint16_t> pixels, int width, int height, const Levels& levels,
              int outHeight);
  /// Writes the next row's width grey levels to row.
  void Next(std::uint8_t* row);

 private:
  std::span<const std::uint16_t> pixels_;
  std::size_t width_;
  std::uint32_t height_;
  std::uint32_t outHeight_;
  std::vector<std::uint32_t> sums_;
  GreyLookup grey_;
  std::uint32_t next_ = 0;
};

/// The stretched picture with outHeight rows, resampled by area (PictureRows, row by row).
GreyImage Render(std::span<const std::uint16_t> pixels, int width, int height, const Levels& levels,
                 int outHeight);

}  // namespace pelkar::exporter
