// What the dates of an ST-6 header mean: the camera computer's local Date and Time, read as a
// calendar day and a time of day, and the FITS date keywords they give (DATE-OBS in UTC when
// the offset of that local time is known, else DATE-LOC). Used by the FITS file and the index
// pages alike.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "export/header/st6_reader.h"

namespace pelkar::exporter {

/// The date keywords of a header, "yyyy-mm-ddThh:mm:ss" or a date alone "yyyy-mm-dd".
struct DateKeywords {
  std::string dateObs;             // UTC; empty when not written
  std::string dateLoc;             // the local date and time; empty when not written
  std::vector<std::string> notes;  // why a Date or Time of the header was left out
  bool fromFileTime = false;       // taken from the input file's modification time
};

/// A local date and time: a day of the calendar and the seconds of that day.
struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int seconds = 0;
};

/// From the header's Date (m/d/yy or m/d/yyyy; two-digit years 80 to 99 in the 1900s, 00 to
/// 79 in the 2000s) and Time (h:mm:ss), both local time. A valid date and time give DATE-OBS
/// when the UTC offset is known, else DATE-LOC; a valid date without a valid time gives
/// DATE-LOC, the date alone; an invalid date gives nothing. The converter's fixed texts (an
/// image converted from ST-4) and the placeholder 01/01/80 00:00:00 give nothing, silently.
DateKeywords ObservationDates(const St6Header& header, std::optional<int> utcOffsetMinutes);

/// A file time as the local time of this machine (TZ), as a camera computer kept its clock (a
/// leap second counts as the one before it); none where the system cannot tell.
std::optional<LocalTime> LocalTimeOf(const std::timespec& time);

/// The dates of a file's modification time, read as the local time of the exposure: DATE-LOC,
/// or with the UTC offset DATE-OBS (the local time minus the offset).
DateKeywords FileTimeDates(const LocalTime& local, std::optional<int> utcOffsetMinutes);

}  // namespace pelkar::exporter
