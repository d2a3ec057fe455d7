/*
 * Builds and reads the text by which an output is matched with what made it. Each half of a digest
 * starts as a text with the output's kind on its first line, mostly followed by fields that carry
 * their length, and is hashed and cut to 16 digits. The caller joins an options half and a values
 * half, in that order, into the 32 digits that FingerprintOf demands. The texts are hashed as they
 * stand, so changing a key, a name or the order of fields makes earlier outputs compare as
 * different.
 */
#include "export/formats/fingerprint.h"

#include <charconv>

#include "export/common/sha256.h"

namespace pelkar::exporter {

namespace {

constexpr std::size_t InputDigits = 64;
constexpr std::size_t HalfDigits = 16;

// Fingerprints are compared as strings, so a hash may have one spelling only; upper-case digits
// are refused, not converted.
bool LowerHex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One line of a digest's text: "KEY=N:VALUE", N the value's length, so that no value can pass
// for another.
std::string Field(std::string_view key, std::string_view value) {
  // Field("object-given", "M 51") gives "object-given=4:M 51" and a line break. The length keeps a
  // value that itself contains a line break and a key from reading as a further field.
  std::string line(key);
  line += '=' + std::to_string(value.size()) + ':';
  line += value;
  line += '\n';
  return line;
}

// A half of a digest: the first eight bytes of the text's SHA-256.
std::string Half(std::string_view text) {
  Sha256 hash;
  hash.Add(text);
  return HexDigest(hash.Finish()).substr(0, HalfDigits);
}

// These strings, like those of the two functions below, go into the digests. A new enumerator
// needs a string of its own: two that fell through to "?" would share one digest.
const char* SourceName(TypeSource source) {
  switch (source) {
    case TypeSource::Given:
      return "given";
    case TypeSource::Folder:
      return "folder";
    case TypeSource::NoTypeWord:
      return "no type word";
  }
  return "?";
}

const char* StretchName(StretchMode mode) {
  switch (mode) {
    case StretchMode::Header:
      return "header";
    case StretchMode::Auto:
      return "auto";
    case StretchMode::Asinh:
      return "asinh";
  }
  return "?";
}

const char* EncodingName(NoteEncoding encoding) {
  switch (encoding) {
    case NoteEncoding::Auto:
      return "auto";
    case NoteEncoding::Utf8:
      return "UTF-8";
    case NoteEncoding::Cp437:
      return "CP437";
    case NoteEncoding::Latin1:
      return "Latin-1";
  }
  return "?";
}

}  // namespace

std::string Fingerprint::Text() const {
  return input + ' ' + digest + ' ' + std::to_string(generation);
}

std::optional<Fingerprint> FingerprintOf(std::string_view input, std::string_view digest,
                                         std::string_view generation) {
  int number = 0;
  const auto [end, ec] =
      std::from_chars(generation.data(), generation.data() + generation.size(), number);
  // from_chars takes no plus sign, and it stops at the blank of "1 ", which the test of end
  // catches. Empty text sets ec, so front() is reached only when there is a character. "01" would
  // read as 1 but not come back the same from Text(), so it is refused.
  if (!LowerHex(input, InputDigits) || !LowerHex(digest, 2 * HalfDigits) || ec != std::errc() ||
      end != generation.data() + generation.size() || number < 1 || generation.front() == '0')
    return std::nullopt;
  return Fingerprint{std::string(input), std::string(digest), number};
}

std::optional<Fingerprint> ParseFingerprint(std::string_view text) {
  // In a well-formed text the blanks stand at 64 and 97, which gives a digest of 97 - 64 - 1 = 32
  // digits. A third blank stays in the generation and fails there.
  const std::size_t first = text.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return FingerprintOf(text.substr(0, first), text.substr(first + 1, second - first - 1),
                       text.substr(second + 1));
}

std::string FitsOptionsHalf(const MeaningOptions& options, bool st4) {
  // An ST-4 input is dated by its file time alone (its header holds the converter's fixed
  // texts): without it, the offset to UTC shapes nothing.
  const bool fileTime = st4 && options.dateFromFileTime;
  std::string offset = "none";
  if (!st4 || fileTime) {
    if (options.utcOffsetFromZone) offset = "zone";
    // Coming second, a fixed offset wins over the zone when both are set.
    if (options.utcOffsetMinutes) offset = std::to_string(*options.utcOffsetMinutes);
  }
  std::string text = "FITS\n";
  text += Field("utc-offset", offset);
  text += Field("file-time", !fileTime ? "none" : options.fileTimeMarksStart ? "start" : "end");
  text += Field("imagetyp", options.imageType);
  // Without a type its source has no effect, so it is left out of the digest.
  text += Field("imagetyp-source",
                options.imageType.empty() ? "" : SourceName(options.imageTypeSource));
  // This field tells an object given as empty text from none given; the next field is empty for
  // both.
  text += Field("object", options.object ? "given" : "note");
  text += Field("object-given", options.object.value_or(""));
  return Half(text);
}

std::string FitsValuesHalf(const ImageMeaning& meaning) {
  std::string text = "FITS\n" + Settled(meaning).Text();
  text += Field("DATE-OBS comment", meaning.dates.obsComment);
  text += Field("DATE-END comment", meaning.dates.endComment);
  text += Field("DATE-LOC comment", meaning.dates.locComment);
  return Half(text);
}

bool FitsValuesFollowFromOptions(const MeaningOptions& options, bool st4) {
  return !options.utcOffsetFromZone && !(st4 && options.dateFromFileTime);
}

std::string PngOptionsHalf(int depth, StretchMode stretch, bool aspect, NoteEncoding encoding) {
  std::string text = "PNG\n";
  text += Field("depth", std::to_string(depth));
  // A 16-bit picture holds the pixel words as they are, its rows as the image has them.
  if (depth != 16) {
    text += Field("stretch", StretchName(stretch));
    text += Field("aspect", aspect ? "square pixels" : "as the CCD's");
  }
  text += Field("note-encoding", EncodingName(encoding));
  return Half(text);
}

std::string PngValuesHalf() {
  return Half("PNG\n");
}

}  // namespace pelkar::exporter
