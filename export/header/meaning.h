// What an image's header means once the run's choices and the input file's own facts join it:
// the exposure (an ST-4 trailer's own number), the dates (the header's, or the file's time),
// the object and the note, the image type, the units of FITS. The FITS file, the PNG and the
// pages share these readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/header/dates.h"
#include "export/header/st6_reader.h"

namespace pelkar::exporter {

/// What the run adds to every image's meaning.
struct MeaningOptions {
  std::optional<int> utcOffsetMinutes;  // local time minus UTC, for DATE-OBS
  bool dateFromFileTime = false;        // an ST-4 input's modification time as its date
  std::string imageType;                // "LIGHT", "DARK", "FLAT", "BIAS"; empty: none
  std::optional<std::string> object;    // the target's name; none: the note
};

/// What the input file tells beyond its ST-6 header.
struct InputFacts {
  bool st4 = false;                             // an ST-4 input, converted by pelkar's steps
  std::optional<std::int32_t> trailerExposure;  // its trailer's exposure as read (hundredths)
  std::optional<LocalTime> fileTime;            // its modification time, local time
};

/// An image's meaning, in the units of FITS.
struct ImageMeaning {
  std::optional<std::uint32_t> exposure;  // hundredths of a second
  bool exposureFromTrailer = false;       // an ST-4 trailer's value beyond the ST-6 field
  DateKeywords dates;
  std::string object;      // the bytes of OBJECT; empty: none
  bool objectGiven = false;  // the run named the object: the note goes to a NOTE card
  std::string note;        // the note's bytes, without trailing blanks
  std::string imageType;   // IMAGETYP; empty: none
  std::optional<double> focalLength;       // [mm], above 0
  std::optional<double> apertureArea;      // [mm2], above 0
  std::optional<double> apertureDiameter;  // [mm], of a circle of that area
  std::optional<double> xPixelSize;        // [um]
  std::optional<double> yPixelSize;        // [um]
  std::vector<std::string> notes;          // what the user is told: values left out or cut
};

/// The meaning of the header with the run's options and the input's facts. The dates come from
/// the file time only for an ST-4 input and only when asked; the exposure of an ST-4 input is
/// its trailer's 32-bit value (a negative one gives none), with a note when the ST-6 field
/// cannot hold it.
ImageMeaning Meaning(const St6Header& header, const MeaningOptions& options,
                     const InputFacts& input);

/// The IMAGETYP value that --imagetyp names (light, dark, flat, bias, in any case), or none.
std::optional<std::string> ParseImageType(std::string_view name);

/// The image scale in arcseconds a pixel: 206.265 x pixel size [um] / focal length [mm];
/// none without both or with a focal length of 0 or less.
std::optional<double> ImageScale(std::optional<double> pixelSizeUm,
                                 std::optional<double> focalLengthMm);

}  // namespace pelkar::exporter
