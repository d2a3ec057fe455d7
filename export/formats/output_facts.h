// The outputs read back: what a FITS header that pelkar-export wrote says (the facts of an
// image's card on a page, whichever run made it) and a PNG picture's size and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "export/formats/fingerprint.h"

namespace pelkar::exporter {

/// The facts of a FITS file of pelkar-export, texts as their bytes (the cards' \xNN read back).
struct FitsFacts {
  std::string source;  // the input file's name, from the HISTORY card
  int width = 0;       // NAXIS1, NAXIS2
  int height = 0;
  std::optional<std::uint32_t> exposure;  // EXPTIME in hundredths of a second
  std::string dateObs;                    // DATE-OBS (UTC), DATE-LOC (local)
  std::string dateLoc;
  bool dateFromFileTime = false;      // the date's comment names the file time
  std::string object;                 // OBJECT
  std::string note;                   // the header's Note line after pelkar's prefix, trimmed
  std::string imageType;              // IMAGETYP
  std::optional<double> focalLength;  // [mm]
  std::optional<double> xPixelSize;   // [um]
  std::optional<double> yPixelSize;
  std::optional<std::uint32_t> black;  // CBLACK, CWHITE
  std::optional<std::uint32_t> white;
};

/// The most header bytes that ReadFitsFacts looks at: 16 blocks of 2880.
inline constexpr std::size_t MaxFitsHead = 16 * 2880;

/// True when the bytes hold the END card of a FITS header (in a card of its own).
bool HasEndCard(std::string_view head);

/// The facts of a FITS header (the file's first bytes, up to its END card), or none when it is
/// not one that pelkar-export wrote (CREATOR names it).
std::optional<FitsFacts> ReadFitsFacts(std::string_view head);

/// The fingerprint of a FITS header (the file's first bytes, up to its END card, the first
/// block at least), or none when it carries none or one that does not read.
std::optional<Fingerprint> ReadFitsFingerprint(std::string_view head);

/// A PNG picture's size and its texts (tEXt, or uncompressed iTXt in UTF-8), from the chunks
/// before its pixels.
struct PngFacts {
  int width = 0;
  int height = 0;
  std::string title;     // as written: UTF-8 characters, or printable ASCII with \xNN
  std::string source;    // "Source file"
  std::string software;  // "Software"
};

/// The facts of the start of a PNG file (its size needs the first 24 bytes, its texts the
/// chunks before IDAT), or none when it is no PNG.
std::optional<PngFacts> ReadPngFacts(std::string_view start);

/// The fingerprint of a PNG file from its chunks before IDAT (its start, IDAT's header among
/// it), or none when it carries none or one that does not read.
std::optional<Fingerprint> ReadPngFingerprint(std::string_view start);

/// True when the start of a PNG file reaches its first IDAT chunk (or IEND), so that every
/// chunk before the pixels is in it.
bool ReachesPngPixels(std::string_view start);

}  // namespace pelkar::exporter
