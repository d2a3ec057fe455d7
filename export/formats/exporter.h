// The outputs of one image, made in memory: the FITS file, the PNG picture and, for an ST-4
// input, its ST-6 file; named after the input. Writing them is the batch's (batch/).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export/common/byte_sink.h"
#include "export/common/expected.h"
#include "export/formats/fingerprint.h"
#include "export/formats/png_export.h"
#include "export/header/meaning.h"
#include "export/header/note_text.h"
#include "export/header/st6_reader.h"

namespace pelkar::exporter {

struct Options {
  bool fits = true;
  bool png = true;
  std::string outputDir;  // empty: beside each input
  bool force = false;
  StretchMode stretch = StretchMode::Asinh;
  bool aspect = true;
  int depth = 8;  // 16: the PNG holds the pixel words, unstretched
  PngCompression pngCompression = PngCompression::Fast;
  MeaningOptions meaning;  // the UTC offset, the file time, the object, the type
  NoteEncoding noteEncoding = NoteEncoding::Auto;  // how the bytes of a note are read
  bool st6 = false;  // an ST-4 input's ST-6 image file is an output too
};

/// The program's name and version, as in CREATOR, Software and --version.
std::string ProgramVersion();

/// The input name with its extension (from the last dot of the last component that is not
/// its first character) replaced by the new one.
std::string ReplaceExtension(const std::string& name, const std::string& extension);

/// The longest file that can be an ST-6 image: 2048 + 2 x 4096 x 4096 bytes.
inline constexpr std::size_t MaxSt6File = St6HeaderSize + 2u * St6MaxSide * St6MaxSide;

/// One output of an input, made and ready to be written: its name in the output folder, its
/// path as the reports show it, what writes its bytes (made as they are written, from the
/// image and the file's bytes, which must outlive it), and the mark by which a file at its name
/// is known for this very output (OutputMark).
struct MadeOutput {
  std::string name;
  std::string shown;
  OutputWriter write;
  std::string mark{};
};

/// The mark of an ST-6 output: known by its bytes alone.
inline constexpr std::string_view St6Mark = "ST-6";

/// The outputs of one input, made and not yet written anywhere, with its report line.
struct MadeExport {
  std::vector<MadeOutput> outputs;
  std::string report;          // "M51.ST6 -> M51.fits, M51.png"
  DateKeywords dates;          // the date keywords the FITS file was given
  bool dated = false;          // there is a FITS file, and dates is its
  std::uint32_t runNotes = 0;  // with a FITS file: what the run tells once (run_notes)
  SettledValues settled{};     // the values settled for this input beyond the options
};

/// The fingerprint that MakeOutputs gives the output name (a FITS file or a PNG picture) of an
/// input whose bytes have the SHA-256 inputSha256 (hex); valuesHalf is FitsValuesHalf of the
/// image's meaning for a FITS file (a PNG picture's is fixed).
Fingerprint OutputFingerprint(const Options& options, const std::string& name, bool st4,
                              std::string_view inputSha256, std::string_view valuesHalf);

/// The folder that receives the outputs of input: options.outputDir, or beside the input.
std::string OutputFolder(const Options& options, const std::string& input);
/// The names of the input's outputs in that folder (the FITS file first), as options ask.
std::vector<std::string> OutputNames(const Options& options, const std::string& input);

/// The image of an ST-6 image file, its pixels read in place (the file's bytes must outlive
/// it), or why the file is none (a file longer than any ST-6 image is refused by what its
/// header gives).
Expected<St6Image> ReadImageFile(std::span<unsigned char> file);

/// Makes the outputs of the ST-6 image file that input holds (file, as read or made of an ST-4
/// input, and its image) that names lists (some of OutputNames: the FITS file, the picture, for
/// an ST-4 input its ST-6 file), in that order. facts are what the input file tells beyond the
/// header (an ST-4 trailer's exposure, the file time). Touches no file: the headers and levels
/// are made here, the bytes as each output is written (the image and the file must outlive the
/// outputs). Notes on values left out or cut (an invalid date, say) are added to notes when a
/// FITS file is made, and what the run tells once goes to the result's runNotes. The FITS file
/// and the picture carry their fingerprints (OutputFingerprint) of inputSha256, the SHA-256 of
/// the input file's bytes (hex), and their marks are the fingerprints' texts; none without it.
Expected<MadeExport> MakeOutputs(const Options& options, const std::string& input,
                                 const St6Image& image, std::span<const unsigned char> file,
                                 const std::vector<std::string>& names, const InputFacts& facts,
                                 std::vector<std::string>& notes,
                                 std::string_view inputSha256 = {});

}  // namespace pelkar::exporter
