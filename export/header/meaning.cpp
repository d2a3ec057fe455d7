/*
 * Joins a parsed header with the run's options and the input file's facts into one set of values
 * in FITS units. Meaning starts from the header's exposure and lets an ST-4 trailer override it,
 * then picks one source for the dates, then fills in the object, note and optics. Whatever is left
 * out or was cut adds a line to the notes, exposure first and dates after. ImageScale works on the
 * converted units, micrometres and millimetres, not on the header's own.
 */
#include "export/header/meaning.h"

#include <cmath>
#include <numbers>

#include "export/common/text.h"

namespace pelkar::exporter {

namespace {

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Trailing zeros are dropped: 90000 gives "900 s", 24464 "244.64 s", 50 "0.5 s" and -5 "-0.05 s".
// The 64-bit type lets the lowest 32-bit value be negated without overflow.
std::string SecondsText(std::int64_t hundredths) {
  const bool negative = hundredths < 0;
  const std::int64_t magnitude = negative ? -hundredths : hundredths;
  std::string text = std::to_string(magnitude / 100);
  if (const std::int64_t rest = magnitude % 100; rest != 0) {
    text += '.';
    text += static_cast<char>('0' + rest / 10);
    if (rest % 10 != 0) text += static_cast<char>('0' + rest % 10);
  }
  return (negative ? "-" : "") + text + " s";
}

}  // namespace

std::optional<std::string> ParseImageType(std::string_view name) {
  std::string upper;
  for (char c : name) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  for (const char* type : {"LIGHT", "DARK", "FLAT", "BIAS"})
    if (upper == type) return upper;
  return std::nullopt;
}

std::optional<double> ImageScale(std::optional<double> pixelSizeUm,
                                 std::optional<double> focalLengthMm) {
  // Written as !(x > 0) so that a NaN is refused as well.
  if (!pixelSizeUm || !focalLengthMm || !(*focalLengthMm > 0) || !(*pixelSizeUm > 0))
    return std::nullopt;
  // A radian has about 206265 arcseconds; the factor of 1000 between micrometres and millimetres
  // leaves 206.265.
  return 206.265 * *pixelSizeUm / *focalLengthMm;
}

ImageMeaning Meaning(const St6Header& h, const MeaningOptions& options, const InputFacts& input) {
  ImageMeaning m;
  m.exposure = h.exposure;
  if (input.st4 && input.trailerExposure) {
    const std::int64_t read = *input.trailerExposure;
    // The low 16 bits, as the ST-6 field holds them: 90000 becomes 90000 - 65536 = 24464, and -5
    // becomes 65531.
    const std::uint32_t field = static_cast<std::uint16_t>(read);
    if (read < 0) {
      m.exposure.reset();
      m.notes.push_back("the trailer's exposure " + SecondsText(read) +
                        " is negative: no EXPTIME written (the ST-6 header holds " +
                        std::to_string(field) + ", its 16 bits)");
    } else {
      m.exposure = static_cast<std::uint32_t>(read);
      if (read > 65535) {
        m.exposureFromTrailer = true;
        m.notes.push_back("the trailer's exposure " + SecondsText(read) +
                          " does not fit the ST-6 header, which holds it cut to 16 bits (" +
                          SecondsText(field) + "); EXPTIME is " + SecondsText(read));
      }
    }
  }

  if (input.st4 && options.dateFromFileTime && input.fileTime) {
    m.dates = FileTimeDates(*input.fileTime, options.utcOffsetMinutes);
  } else {
    m.dates = ObservationDates(h, options.utcOffsetMinutes);
  }
  m.notes.insert(m.notes.end(), m.dates.notes.begin(), m.dates.notes.end());

  m.note = TrimEnd(h.note.value_or(""));
  // A given object replaces the note even when it is empty; the note itself is kept in m.note
  // either way.
  if (options.object) {
    m.object = *options.object;
    m.objectGiven = true;
  } else {
    m.object = m.note;
  }
  m.imageType = options.imageType;

  // A focal length or aperture of 0 or less measures nothing (a trailer that did not parse).
  if (h.focalLength && *h.focalLength > 0) m.focalLength = *h.focalLength * 25.4;
  if (h.aperture && *h.aperture > 0) {
    // Square inches to square millimetres, so the factor 25.4 applies twice.
    m.apertureArea = *h.aperture * 25.4 * 25.4;
    m.apertureDiameter = 2 * std::sqrt(*m.apertureArea / std::numbers::pi);
  }
  if (h.xPixelSize) m.xPixelSize = *h.xPixelSize * 1000.0;
  if (h.yPixelSize) m.yPixelSize = *h.yPixelSize * 1000.0;
  return m;
}

}  // namespace pelkar::exporter
