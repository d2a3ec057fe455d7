// The PNG picture of a stretched image (or of the pixel words), made through libpng in memory.
#pragma once

#include <string>
#include <vector>

#include "export/common/expected.h"
#include "export/formats/stretch.h"

namespace pelkar::exporter {

struct PngInfo {
  double xPixelsPerMetre = 0;  // 0 for no pHYs chunk
  double yPixelsPerMetre = 0;
  std::string title;     // the note's characters (UTF-8); no Title chunk when empty
  std::string source;    // the input file's name (its bytes), in the "Source file" chunk
  std::string software;  // program name and version
};

/// The whole PNG file: 8-bit grey, a pHYs chunk in pixels per metre, text chunks: iTXt for a
/// UTF-8 text beyond ASCII (its characters), else tEXt; control characters, and bytes that are
/// no UTF-8, as \xNN.
Expected<std::vector<unsigned char>> MakePng(const GreyImage& image, const PngInfo& info);
/// The same with 16-bit grey samples, the words as they are.
Expected<std::vector<unsigned char>> MakePng(const WordImage& image, const PngInfo& info);

}  // namespace pelkar::exporter
