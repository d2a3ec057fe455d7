// From 16-bit ST-6 pixels to a picture: the display levels (from the header or from the
// pixels), the linear and the asinh stretch, and the area-weighted resampling of the rows that
// gives the picture square pixels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pelkar::exporter {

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

/// The fraction of full scale (0 to 1) that the levels give a value, unrounded and clamped.
double Tone(double value, const Levels& levels);
/// Tone x 255, rounded to the nearest level. When white is not above black, values below black
/// are 0 and the others 255.
std::uint8_t Stretch(double value, const Levels& levels);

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

/// The stretched picture with outHeight rows, resampled by area (a copy when outHeight is
/// height).
GreyImage Render(std::span<const std::uint16_t> pixels, int width, int height, const Levels& levels,
                 int outHeight);

}  // namespace pelkar::exporter
