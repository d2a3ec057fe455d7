// The fingerprint that each FITS file and PNG picture of pelkar-export carries, so that a later
// run can tell what it was made from: the SHA-256 of the input file's bytes (as sha256sum
// prints it), a digest of what shapes that output beyond those bytes (the options that shape it,
// and the values settled for the input: dates, type, object), and the generation of the
// program's making of that kind of output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "export/formats/stretch.h"
#include "export/header/meaning.h"
#include "export/header/note_text.h"

namespace pelkar::exporter {

/// The generations of the outputs: each is raised whenever the same input and options come to
/// give other content in that kind of output (the keywords, their values or comments; the
/// pixels, the texts), so that a rerun makes such outputs again.
inline constexpr int FitsGeneration = 1;
inline constexpr int PngGeneration = 1;

/// The FITS keywords of the fingerprint, in the header's first block.
inline constexpr const char* FitsInputKeyword = "INPUTSHA";
inline constexpr const char* FitsDigestKeyword = "OPTSHA";
inline constexpr const char* FitsGenerationKeyword = "OUTGEN";
/// The keywords of the PNG picture's tEXt chunks, before its other texts.
inline constexpr std::string_view PngInputKey = "Input SHA-256";
inline constexpr std::string_view PngDigestKey = "Options digest";
inline constexpr std::string_view PngGenerationKey = "Generation";

/// An output's fingerprint.
struct Fingerprint {
  std::string input;   // the SHA-256 of the input file's bytes: 64 lower-case hex digits
  std::string digest;  // 32 lower-case hex digits: the options' half, then the values' half
  int generation = 0;  // FitsGeneration or PngGeneration of the program that made it

  /// "INPUT DIGEST GENERATION".
  std::string Text() const;
  bool operator==(const Fingerprint&) const = default;
};

/// The fingerprint of these parts, or none when a part is not well formed (the digits, a
/// generation from 1 up): a fingerprint that does not read is none.
std::optional<Fingerprint> FingerprintOf(std::string_view input, std::string_view digest,
                                         std::string_view generation);
/// The fingerprint of its Text(), or none.
std::optional<Fingerprint> ParseFingerprint(std::string_view text);

/// The digest's half of what shapes the FITS file among the run's options: the UTC offset
/// (fixed, by the zone's rules, or none; for an ST-4 input only with its file time), for an
/// ST-4 input the dates from the file time (and which end it marks), the type as settled for the
/// input (and where it came from), the object given. Known before the input is read. options: the
/// run's, with the input's type settled.
std::string FitsOptionsHalf(const MeaningOptions& options, bool st4);
/// The digest's half of the values that the FITS file's making settled for the input: its
/// dates (with their comments, which name the zone), its type and object.
std::string FitsValuesHalf(const ImageMeaning& meaning);
/// True when FitsValuesHalf follows from the input's bytes and FitsOptionsHalf alone: neither a
/// file time nor the zone's rules settle a date.
bool FitsValuesFollowFromOptions(const MeaningOptions& options, bool st4);

/// The digest's half of what shapes the PNG picture among the options: the depth, and for an
/// 8-bit picture the stretch and the aspect; the note's encoding (its Title). Not the
/// compression, which leaves the pixels as they are.
std::string PngOptionsHalf(int depth, StretchMode stretch, bool aspect, NoteEncoding encoding);
/// The digest's other half for a PNG picture: nothing but the input's bytes and the options
/// shapes it, so this is fixed.
std::string PngValuesHalf();

}  // namespace pelkar::exporter
