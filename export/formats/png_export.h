// The PNG picture of a stretched image (or of the pixel words), made through libpng in memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "export/common/expected.h"
#include "export/formats/stretch.h"

namespace pelkar::exporter {

/// The pHYs numbers of a picture pixel width x height (any one unit): pixels per unit across
/// and down, in the unit-less form that gives only the pixel's shape; the larger 1000000,
/// reduced. Sizes that are not positive and finite give 0 and 0.
std::pair<std::uint32_t, std::uint32_t> PixelAspect(double width, double height);

struct PngInfo {
  std::uint32_t xPixelsPerUnit = 0;  // pHYs without a unit (the pixel's shape); 0: no pHYs
  std::uint32_t yPixelsPerUnit = 0;
  std::string title;     // the note; no Title chunk when empty
  std::string source;    // the ST-6 file's name, in the "Source file" chunk
  std::string software;  // program name and version
};

/// The whole PNG file: 8-bit grey, a unit-less pHYs chunk, tEXt chunks.
Expected<std::vector<unsigned char>> MakePng(const GreyImage& image, const PngInfo& info);
/// The same with 16-bit grey samples, the words as they are.
Expected<std::vector<unsigned char>> MakePng(const WordImage& image, const PngInfo& info);

}  // namespace pelkar::exporter
