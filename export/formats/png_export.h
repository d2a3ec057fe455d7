// The PNG picture of a stretched image (or of the pixel words), made through libpng row by row
// into a sink (a staged file, or memory).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "export/common/byte_sink.h"
#include "export/common/expected.h"
#include "export/formats/fingerprint.h"
#include "export/formats/stretch.h"

namespace pelkar::exporter {

/// The pHYs numbers of a picture pixel width x height (any one unit): pixels per unit across
/// and down, in the unit-less form that gives only the pixel's shape: height : width as a
/// fraction within a ten-millionth, neither above 1000000. Sizes that are not positive and
/// finite give 0 and 0.
std::pair<std::uint32_t, std::uint32_t> PixelAspect(double width, double height);

/// How the picture is compressed: Fast (the default), each byte Huffman-coded alone after the
/// Average filter; Small, zlib's level 9 with a filter for each row, within 0.5 % of Fast for
/// noisy frames, far smaller for flat or smooth pictures, several times slower. The pixels are
/// the same.
enum class PngCompression { Fast, Small };

struct PngInfo {
  std::uint32_t xPixelsPerUnit = 0;  // pHYs without a unit (the pixel's shape); 0: no pHYs
  std::uint32_t yPixelsPerUnit = 0;
  std::string title;     // the note's characters (UTF-8); no Title chunk when empty
  std::string source;    // the input file's name (its bytes), in the "Source file" chunk
  std::string software;  // program name and version
  PngCompression compression = PngCompression::Fast;
  std::optional<Fingerprint> fingerprint{};  // in the first text chunks; none: not written
};

/// Writes the PNG file of the stretched picture into the sink, row by row as picture gives
/// them: 8-bit grey, a unit-less pHYs chunk, text chunks (the fingerprint's first, given one): iTXt
/// for a UTF-8 text beyond ASCII (its characters), else tEXt; control characters, and bytes that
/// are no UTF-8, as \xNN. The sink's failure, or libpng's.
Status WritePng(PictureRows& picture, int width, int height, const PngInfo& info, ByteSink& sink);
/// The same with 16-bit grey samples: the words as they are, height rows of width.
Status WritePng(std::span<const std::uint16_t> words, int width, int height, const PngInfo& info,
                ByteSink& sink);

/// The whole PNG file of a picture in memory: 8-bit grey.
Expected<std::vector<unsigned char>> MakePng(const GreyImage& image, const PngInfo& info);
/// The same with 16-bit grey samples, the words as they are.
Expected<std::vector<unsigned char>> MakePng(const WordImage& image, const PngInfo& info);

}  // namespace pelkar::exporter
