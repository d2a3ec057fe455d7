/*
 * Turns a parsed ST-6 header into the values the outputs share, in three steps. SettleImageType
 * first fixes the image type in the options when folders decide it, because Meaning only copies
 * that type. Meaning then settles the exposure before the dates, which are computed from it, and
 * gathers messages in notes and once-a-run flags in runNotes. Settled and SettledValues::Text
 * reduce the result to one text for a digest.
 */
#include "export/header/meaning.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "export/common/text.h"
#include "export/header/designation.h"

namespace pelkar::exporter {

namespace {

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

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
  // Only ASCII letters are raised, whatever the locale.
  for (char c : name) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  for (const char* type : {"LIGHT", "DARK", "FLAT", "BIAS"})
    if (upper == type) return upper;
  return std::nullopt;
}

std::optional<double> ImageScale(std::optional<double> pixelSizeUm,
                                 std::optional<double> focalLengthMm) {
  // Written as !(x > 0) so that a NaN is turned away too.
  if (!pixelSizeUm || !focalLengthMm || !(*focalLengthMm > 0) || !(*pixelSizeUm > 0))
    return std::nullopt;
  // A radian is about 206265 arcseconds, and the missing factor 1000 takes um to mm: 13.8 um at
  // 500 mm gives about 5.69.
  return 206.265 * *pixelSizeUm / *focalLengthMm;
}

void SettleImageType(MeaningOptions& options, const std::optional<std::string>& folderType) {
  if (!options.imageTypeFromFolders) return;
  options.imageType = folderType.value_or("LIGHT");
  options.imageTypeSource = folderType ? TypeSource::Folder : TypeSource::NoTypeWord;
}

ImageMeaning Meaning(const St6Header& h, const MeaningOptions& options, const InputFacts& input) {
  ImageMeaning m;
  m.exposure = h.exposure;
  std::optional<std::string> negativeNote;
  if (input.st4 && input.trailerExposure) {
    // Held in 64 bits so that SecondsText can negate even the lowest 32-bit value.
    const std::int64_t read = *input.trailerExposure;
    // The low 16 bits, as the message quotes them: -5 becomes 65531.
    const std::uint32_t field = static_cast<std::uint16_t>(read);
    if (read < 0) {
      m.exposure.reset();
      negativeNote = "the trailer's exposure " + SecondsText(read) +
                     " is negative: no EXPTIME written (the ST-6 header holds " +
                     std::to_string(field) + ", its 16 bits)";
    } else {
      m.exposure = static_cast<std::uint32_t>(read);
      if (read > 65535) {
        m.exposureFromTrailer = true;
        m.runNotes |= run_notes::LongExposure;
      }
    }
  }

  const bool fromFileTime = input.st4 && options.dateFromFileTime && input.fileTime;
  if (fromFileTime) {
    m.dates =
        FileTimeDates(*input.fileTime, options.Utc(),
                      options.fileTimeMarksStart ? TimeMark::Start : TimeMark::End, m.exposure);
  } else {
    m.dates = ObservationDates(h, options.Utc(), m.exposure);
  }
  // The message is finished only now because it names the date key that was actually filled.
  if (negativeNote) {
    // Of the exposure's two ends only the one the file time marks is known.
    if (fromFileTime)
      *negativeNote += std::string("; the file time dates its ") +
                       (options.fileTimeMarksStart ? "start" : "end") + " alone (" +
                       (!m.dates.dateObs.empty()   ? "DATE-OBS"
                        : !m.dates.dateEnd.empty() ? "DATE-END"
                                                   : "DATE-LOC") +
                       ")";
    m.notes.push_back(*negativeNote);
  }
  m.notes.insert(m.notes.end(), m.dates.notes.begin(), m.dates.notes.end());
  if (m.dates.repeatedHour) m.runNotes |= run_notes::RepeatedHour;
  if (m.dates.missingHour) m.runNotes |= run_notes::MissingHour;

  m.note = TrimEnd(h.note.value_or(""));
  // An object given as empty text still counts as given, so the note is not searched.
  if (options.object) {
    m.object = *options.object;
    m.objectGiven = true;
  } else {
    m.object = DesignationAtStart(m.note);
  }
  m.imageType = options.imageType;
  m.imageTypeSource = options.imageTypeSource;
  if (!m.imageType.empty() && m.imageTypeSource == TypeSource::NoTypeWord)
    m.runNotes |= run_notes::NoTypeWord;

  // A focal length or aperture of 0 or less measures nothing (a trailer that did not parse).
  if (h.focalLength && *h.focalLength > 0) m.focalLength = *h.focalLength * 25.4;
  if (h.aperture && *h.aperture > 0) {
    // Square inches to square mm, hence 25.4 twice.
    m.apertureArea = *h.aperture * 25.4 * 25.4;
    m.apertureDiameter = 2 * std::sqrt(*m.apertureArea / std::numbers::pi);
  }
  if (h.xPixelSize) m.xPixelSize = *h.xPixelSize * 1000.0;
  if (h.yPixelSize) m.yPixelSize = *h.yPixelSize * 1000.0;
  return m;
}

SettledValues Settled(const ImageMeaning& m) {
  // The order must follow the fields of SettledValues: all are strings, so a swap would still
  // compile.
  return {m.dates.dateObs, m.dates.dateEnd, m.dates.dateLoc, m.imageType, m.object};
}

std::string SettledValues::Text() const {
  std::string text;
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string&>{"DATE-OBS", dateObs},
        {"DATE-END", dateEnd},
        {"DATE-LOC", dateLoc},
        {"IMAGETYP", imageType},
        {"OBJECT", object}}) {
    text.append(key);
    // An empty value still gets its line, such as "DATE-LOC=0:".
    text += '=' + std::to_string(value.size()) + ':';
    text += value;
    text += '\n';
  }
  return text;
}

}  // namespace pelkar::exporter
