/*
 * Turns 16-bit pixels into 8-bit grey. A Levels pair, from the header or from a histogram, goes to
 * Render, which puts each sample through Stretch. Rows are interpolated before the stretch, so
 * rounding to 8 bits happens once.
 */
#include "export/stretch.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace pelkar::exporter {

Levels HeaderLevels(std::uint32_t background, std::uint32_t range) {
  return {static_cast<double>(background), static_cast<double>(background) + range};
}

Levels AutoLevels(std::span<const std::uint16_t> pixels) {
  if (pixels.empty()) return {};
  // One counter for each 16-bit value: walking them in order gives sorted ranks without sorting
  // the pixels.
  std::vector<std::size_t> counts(65536, 0);
  for (std::uint16_t p : pixels) ++counts[p];
  auto at = [&](double fraction) {
    const auto rank =
        static_cast<std::size_t>(std::llround(fraction * static_cast<double>(pixels.size() - 1)));
    std::size_t seen = 0;
    for (std::size_t v = 0; v < counts.size(); ++v) {
      seen += counts[v];
      // Ranks count from 0, so rank 5 is reached once six pixels are seen.
      if (seen > rank) return static_cast<double>(v);
    }
    return 65535.0;
  };
  return {at(0.005), at(0.995)};
}

std::uint8_t Stretch(double value, Levels levels) {
  // Handled first to avoid dividing by zero; the negated test also catches NaN levels.
  if (!(levels.white > levels.black)) return value < levels.black ? 0 : 255;
  const double scaled = (value - levels.black) * 255.0 / (levels.white - levels.black);
  if (scaled <= 0) return 0;
  if (scaled >= 255) return 255;
  return static_cast<std::uint8_t>(std::lround(scaled));
}

int SquareHeight(int height, double xSize, double ySize) {
  const long rows = std::lround(static_cast<double>(height) * ySize / xSize);
  return rows < 1 ? 1 : static_cast<int>(rows);
}

GreyImage Render(std::span<const std::uint16_t> pixels, int width, int height, Levels levels,
                 int outHeight) {
  GreyImage out;
  out.width = width;
  out.height = outHeight;
  const auto w = static_cast<std::size_t>(width);
  out.pixels.resize(w * static_cast<std::size_t>(outHeight));
  for (int j = 0; j < outHeight; ++j) {
    std::uint8_t* row = out.pixels.data() + w * static_cast<std::size_t>(j);
    if (outHeight == height) {
      const std::uint16_t* in = pixels.data() + w * static_cast<std::size_t>(j);
      for (std::size_t c = 0; c < w; ++c) row[c] = Stretch(in[c], levels);
      continue;
    }
    double y = (j + 0.5) * height / outHeight - 0.5;
    if (y < 0) y = 0;
    if (y > height - 1) y = height - 1;
    const auto r0 = static_cast<std::size_t>(y);
    // On the last row r1 stays at r0, which keeps the read inside the image.
    const std::size_t r1 = r0 + 1 < static_cast<std::size_t>(height) ? r0 + 1 : r0;
    const double t = y - static_cast<double>(r0);
    const std::uint16_t* a = pixels.data() + w * r0;
    const std::uint16_t* b = pixels.data() + w * r1;
    // The difference is a signed int, so falling values work: 200 to 0 at t = 0.25 gives 150.
    for (std::size_t c = 0; c < w; ++c) row[c] = Stretch(a[c] + t * (b[c] - a[c]), levels);
  }
  return out;
}

}  // namespace pelkar::exporter
