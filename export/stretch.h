// From 16-bit ST-6 pixels to an 8-bit grey picture: the display levels (from the header or
// from percentiles of the pixels), the linear stretch, and the resampling of the rows that
// gives the picture square pixels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pelkar::exporter {

/// The pixel value shown black and the one shown white.
struct Levels {
  double black = 0;
  double white = 0;
};

/// Background to black, Background + Range to white.
Levels HeaderLevels(std::uint32_t background, std::uint32_t range);
/// The 0.5th percentile to black, the 99.5th to white (nearest rank over the sorted pixels:
/// the value at index round(p x (count - 1))). No pixels give 0 and 0.
Levels AutoLevels(std::span<const std::uint16_t> pixels);

/// Linear from black (0) to white (255), rounded to the nearest level, clamped. When white is
/// not above black, values below black are 0 and the others 255.
std::uint8_t Stretch(double value, Levels levels);

/// The number of picture rows that gives square pixels: height x ySize / xSize, rounded, at
/// least 1. 165 rows of 0.0160 mm pixels 0.0138 mm wide give 191.
int SquareHeight(int height, double xSize, double ySize);

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row by row, top row first
};

/// The stretched picture with outHeight rows: picture row j samples the image at row
/// (j + 0.5) x height / outHeight - 0.5, clamped to the first and last row, interpolating
/// linearly between the two nearest rows. outHeight == height copies the rows one to one.
GreyImage Render(std::span<const std::uint16_t> pixels, int width, int height, Levels levels,
                 int outHeight);

}  // namespace pelkar::exporter
