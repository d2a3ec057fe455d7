// What the dates of an image mean: a reading of the camera computer's local clock (the ST-6
// header's Date and Time, or an ST-4 file's modification time) that marks the start or the end
// of the exposure, and the FITS date keywords it gives: DATE-OBS (the start) and DATE-END in
// UTC with their Modified Julian Dates where the offset of that local time is known, else
// DATE-LOC. Used by the FITS file and the index pages alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/header/st6_reader.h"

namespace pelkar::exporter {

/// How the camera computer's local time becomes UTC: by a fixed offset, by the rules of this
/// machine's zone (TZ) at each date, or not at all.
struct UtcOffset {
  std::optional<int> minutes;  // local time minus UTC
  bool zoneRules = false;      // the zone's offset at each local time (--utc-offset auto)
  bool Known() const { return minutes.has_value() || zoneRules; }
};

/// Which end of the exposure a reading of the clock marks.
enum class TimeMark : std::uint8_t { Start, End };

/// The date keywords of an image and the comments of their cards. A time is
/// "yyyy-mm-ddThh:mm:ss", with hundredths of a second where the exposure has them; DATE-LOC
/// may be a date alone, "yyyy-mm-dd".
struct DateKeywords {
  std::string dateObs;           // UTC, the start of the exposure; empty when not written
  std::string dateEnd;           // UTC, the end of the exposure; empty when not written
  std::optional<double> mjdObs;  // the Modified Julian Dates of DATE-OBS and DATE-END
  std::optional<double> mjdEnd;
  std::string dateLoc;  // local time of the start (of the end where localIsEnd)
  bool localIsEnd = false;
  std::string obsComment;  // the comments of DATE-OBS (naming the zone), DATE-END and
  std::string endComment;  // DATE-LOC
  std::string locComment;
  std::vector<std::string> notes;  // why a Date or Time of the header was left out
  bool fromFileTime = false;       // taken from the input file's modification time
  bool repeatedHour = false;       // a local time the clock showed twice: the earlier taken
  bool missingHour = false;        // a local time the clock never showed: no UTC date
};

/// A reading of the local clock: a day of the calendar and the seconds of that day; for the
/// reading of a known instant (a file time), the zone's offset then and its name for it.
struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int seconds = 0;
  std::optional<int> utcOffsetSeconds{};  // local time minus UTC at that instant
  std::string zone{};                     // the zone's name for that time ("CEST")
};

/// From the header's Date (m/d/yy or m/d/yyyy; two-digit years 80 to 99 in the 1900s, 00 to
/// 79 in the 2000s) and Time (h:mm:ss), the local time of the start of the exposure: with the
/// offset known, DATE-OBS and (with the exposure, in hundredths) DATE-END, else DATE-LOC; a
/// valid date without a valid time gives DATE-LOC, the date alone; an invalid date gives
/// nothing. The converter's fixed texts (an image converted from ST-4) and the placeholder
/// 01/01/80 00:00:00 give nothing, silently. With the zone's rules, a local time that the
/// clock showed twice takes the earlier instant, and one it never showed gives DATE-LOC.
DateKeywords ObservationDates(const St6Header& header, const UtcOffset& utc,
                              std::optional<std::uint32_t> exposure = std::nullopt);

/// A file time (seconds since 1970 UTC) as the local time of this machine (TZ), as a camera
/// computer kept its clock (a leap second counts as the one before it), with the zone's offset
/// at that instant; none where the system cannot tell.
std::optional<LocalTime> LocalTimeOf(std::int64_t utcSeconds);

/// The dates of a file's modification time, the local time of this machine (TZ) that marks
/// the start or the end of the exposure: the other end is that time plus or less the exposure
/// (none: the marked end alone). With the zone's rules the instant itself gives UTC.
DateKeywords FileTimeDates(const LocalTime& local, const UtcOffset& utc, TimeMark mark,
                           std::optional<std::uint32_t> exposure);

}  // namespace pelkar::exporter
