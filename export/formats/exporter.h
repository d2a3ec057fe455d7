// The outputs of one image, made in memory: the FITS file, the PNG picture and, for an ST-4
// input, its ST-6 file; named after the input. Writing them is the batch's (batch/).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export/common/expected.h"
#include "export/header/st6_reader.h"

namespace pelkar::exporter {

enum class StretchMode { Header, Auto, Asinh };

struct Options {
  bool fits = true;
  bool png = true;
  std::string outputDir;  // empty: beside each input
  bool force = false;
  StretchMode stretch = StretchMode::Asinh;
  bool aspect = true;
  int depth = 8;                        // 16: the PNG holds the pixel words, unstretched
  std::optional<int> utcOffsetMinutes;  // local time minus UTC, for DATE-OBS
  bool st6 = false;                     // an ST-4 input's ST-6 image file is an output too
};

/// The program's name and version, as in CREATOR, Software and --version.
std::string ProgramVersion();

/// The input name with its extension (from the last dot of the last component that is not
/// its first character) replaced by the new one.
std::string ReplaceExtension(const std::string& name, const std::string& extension);

/// The longest file that can be an ST-6 image: 2048 + 2 x 4096 x 4096 bytes.
inline constexpr std::size_t MaxSt6File = St6HeaderSize + 2u * St6MaxSide * St6MaxSide;

/// One output of an input, made in memory: its name in the output folder, its path as the
/// reports show it, and its bytes.
struct MadeOutput {
  std::string name;
  std::string shown;
  std::vector<unsigned char> bytes;
};

/// The outputs of one input, made and not yet written anywhere, with its report line.
struct MadeExport {
  std::vector<MadeOutput> outputs;
  std::string report;  // "M51.ST6 -> M51.fits, M51.png"
};

/// The folder that receives the outputs of input: options.outputDir, or beside the input.
std::string OutputFolder(const Options& options, const std::string& input);
/// The names of the input's outputs in that folder (the FITS file first), as options ask.
std::vector<std::string> OutputNames(const Options& options, const std::string& input);

/// The image of an ST-6 image file, or why the file is none (a file longer than any ST-6
/// image is refused by what its header gives).
Expected<St6Image> ReadImageFile(std::span<const unsigned char> file);

/// Makes the outputs of the ST-6 image file that input holds (file, as read or made of an ST-4
/// input, and its image) that names lists (some of OutputNames: the FITS file, the picture, for
/// an ST-4 input its ST-6 file), in that order. Touches no file. Notes on values left out (an
/// invalid date, say) are added to notes.
Expected<MadeExport> MakeOutputs(const Options& options, const std::string& input,
                                 const St6Image& image, std::span<const unsigned char> file,
                                 const std::vector<std::string>& names,
                                 std::vector<std::string>& notes);

}  // namespace pelkar::exporter
