// The export of one ST-6 file after another: read, convert, write whole or not at all.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "export/expected.h"
#include "export/output_file.h"
#include "export/st6_reader.h"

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

/// Reads a whole file, refusing anything that is not a regular file or is longer than max.
Expected<std::vector<unsigned char>> ReadInput(const std::string& path, std::size_t max);

/// What is told of an input whose outputs are in place: its report line, written while the
/// termination signals are still held (see PublishTogether).
using Announce = std::function<void(const std::string& line)>;

/// The outputs of one input, staged and not yet published, with its report line.
struct StagedExport {
  std::vector<PendingFile> files;
  std::string report;
  std::vector<std::string> identities;  // of the outputs, for the outputs of this run
};

class Exporter {
 public:
  explicit Exporter(Options options, Announce announce = {})
      : options_(std::move(options)), announce_(std::move(announce)) {}
  /// Exports one file; on success the report line ("M51.ST6 -> M51.fits, M51.png"), which has
  /// been announced by then.
  Expected<std::string> Export(const std::string& input);
  /// Exports the ST-6 image file that input holds (as ReadInput gave it, or made of it),
  /// naming the outputs after input.
  Expected<std::string> Export(const std::string& input, std::span<const unsigned char> file);
  /// Makes and stages the outputs of the ST-6 image file that input holds, with extra (the
  /// ST-6 image file itself under the name extraName, when not empty) among them; publishes
  /// nothing (PublishBatch does, then Published records them).
  Expected<StagedExport> Stage(const std::string& input, std::span<const unsigned char> file,
                               const std::string& extraName = "");
  /// Records the staged outputs as written in this run, once published.
  void Published(const StagedExport& staged);
  /// The notes of the last Export on values it left out (an invalid date, say), emptied.
  std::vector<std::string> TakeNotes() { return std::exchange(notes_, {}); }

 private:
  Options options_;
  Announce announce_;
  std::set<std::string> written_;  // the outputs of this run, folder identity and name
  std::vector<std::string> notes_;
};

}  // namespace pelkar::exporter
