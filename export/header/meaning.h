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

/// Where an image's IMAGETYP comes from.
enum class TypeSource : std::uint8_t {
  Given,       // the run named it (--imagetyp TYPE)
  Folder,      // the nearest folder name with a type word (--imagetyp auto)
  NoTypeWord,  // LIGHT, for want of a folder name with a type word (--imagetyp auto)
};

/// What the run adds to every image's meaning.
struct MeaningOptions {
  std::optional<int> utcOffsetMinutes;  // local time minus UTC, for DATE-OBS
  bool dateFromFileTime = false;        // an ST-4 input's modification time as its date
  std::string imageType;                // "LIGHT", "DARK", "FLAT", "BIAS"; empty: none
  std::optional<std::string> object;    // the target's name; none: a designation of the note
  bool utcOffsetFromZone = false;       // the offset of TZ's rules at each date (auto)
  bool fileTimeMarksStart = false;      // the file time is the start of the exposure, not its end
  bool imageTypeFromFolders = false;    // IMAGETYP from the input's folders (auto)
  TypeSource imageTypeSource = TypeSource::Given;  // of imageType, once settled for an input

  /// How local times become UTC.
  UtcOffset Utc() const { return {utcOffsetMinutes, utcOffsetFromZone}; }
};

/// With imageTypeFromFolders, settles the image type of an input whose folders give
/// folderType (ImageTypeOfFolders): that type, else LIGHT for want of one.
void SettleImageType(MeaningOptions& options, const std::optional<std::string>& folderType);

/// What the input file tells beyond its ST-6 header.
struct InputFacts {
  bool st4 = false;                             // an ST-4 input, converted by pelkar's steps
  std::optional<std::int32_t> trailerExposure;  // its trailer's exposure as read (hundredths)
  std::optional<LocalTime> fileTime;            // its modification time, local time
};

/// What the run tells once, with a count, rather than for every image: the bits of a mask.
namespace run_notes {
inline constexpr std::uint32_t LongExposure = 1;  // a trailer's exposure beyond the ST-6 field
inline constexpr std::uint32_t RepeatedHour = 2;  // a local time the clock showed twice
inline constexpr std::uint32_t MissingHour = 4;   // a local time the clock never showed
inline constexpr std::uint32_t NoTypeWord = 8;    // LIGHT for want of a type word in a folder
inline constexpr std::uint32_t All = 15;
}  // namespace run_notes

/// An image's meaning, in the units of FITS.
struct ImageMeaning {
  std::optional<std::uint32_t> exposure;  // hundredths of a second
  bool exposureFromTrailer = false;       // an ST-4 trailer's value beyond the ST-6 field
  DateKeywords dates;
  std::string object;        // the bytes of OBJECT; empty: none
  bool objectGiven = false;  // the run named the object (else a designation of the note)
  std::string note;          // the note's bytes, without trailing blanks (a NOTE card)
  std::string imageType;     // IMAGETYP; empty: none
  TypeSource imageTypeSource = TypeSource::Given;
  std::optional<double> focalLength;       // [mm], above 0
  std::optional<double> apertureArea;      // [mm2], above 0
  std::optional<double> apertureDiameter;  // [mm], of a circle of that area
  std::optional<double> xPixelSize;        // [um]
  std::optional<double> yPixelSize;        // [um]
  std::vector<std::string> notes;          // what the user is told: values left out or cut
  std::uint32_t runNotes = 0;              // what the user is told once a run (run_notes)
};

/// The meaning of the header with the run's options and the input's facts. The dates come from
/// the file time only for an ST-4 input and only when asked; the exposure of an ST-4 input is
/// its trailer's 32-bit value (a negative one gives none, and a note), told once a run where
/// the ST-6 field cannot hold it. OBJECT is the object given, else the designation that the
/// note begins with (DesignationAtStart), else none.
ImageMeaning Meaning(const St6Header& header, const MeaningOptions& options,
                     const InputFacts& input);

/// The values of an image's outputs that the run settles for each input beyond its options:
/// the dates (after --utc-offset auto and the file time), the type (after --imagetyp auto) and
/// the object (from the note). What a fingerprint of the outputs covers besides the options.
struct SettledValues {
  std::string dateObs;
  std::string dateEnd;
  std::string dateLoc;
  std::string imageType;
  std::string object;

  /// The values as one text for a digest: in a fixed order, a line "KEY=N:VALUE" each, N the
  /// length of the value's bytes (so that no value can pass for another).
  std::string Text() const;
};
SettledValues Settled(const ImageMeaning& meaning);

/// The IMAGETYP value that --imagetyp names (light, dark, flat, bias, in any case), or none
/// (auto is the command line's).
std::optional<std::string> ParseImageType(std::string_view name);

/// The image scale in arcseconds a pixel: 206.265 x pixel size [um] / focal length [mm];
/// none without both or with a focal length of 0 or less.
std::optional<double> ImageScale(std::optional<double> pixelSizeUm,
                                 std::optional<double> focalLengthMm);

}  // namespace pelkar::exporter
