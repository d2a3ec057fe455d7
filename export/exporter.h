// The export of one ST-6 file after another: read, convert, write whole or not at all.
#pragma once

#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "export/expected.h"
#include "export/st6_reader.h"

namespace pelkar::exporter {

enum class StretchMode { Header, Auto };

struct Options {
  bool fits = true;
  bool png = true;
  std::string outputDir;  // empty: beside each input
  bool force = false;
  StretchMode stretch = StretchMode::Header;
  bool aspect = true;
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

class Exporter {
 public:
  explicit Exporter(Options options) : options_(std::move(options)) {}
  /// Exports one file; on success the report line ("M51.ST6 -> M51.fits, M51.png").
  Expected<std::string> Export(const std::string& input);
  /// Exports the ST-6 image file that input holds (as ReadInput gave it, or made of it),
  /// naming the outputs after input.
  Expected<std::string> Export(const std::string& input, std::span<const unsigned char> file);

 private:
  Options options_;
  std::set<std::string> written_;  // the outputs of this run, folder identity and name
};

}  // namespace pelkar::exporter
