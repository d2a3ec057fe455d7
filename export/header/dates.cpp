/*
 * Turns a local clock reading into date keywords, in UTC or local time. Header text is parsed to a
 * calendar day and seconds of day, then joined by At into one count of hundredths since 1970, so
 * that adding an exposure or subtracting an offset is plain integer arithmetic across midnights,
 * months and years. ExposureDates holds the two ends of the exposure in local time; its Utc method
 * picks an offset and shifts them, or falls back to Local. ObservationDates and FileTimeDates both
 * end there, differing in where the reading comes from and which end it marks.
 */
#include "export/header/dates.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "export/common/text.h"
#include "services/local_zone.h"

namespace pelkar::exporter {

namespace {

// A whole number of 1 to maxDigits digits at the start of s, consumed.
bool TakeNumber(std::string_view& s, std::size_t minDigits, std::size_t maxDigits, int& out) {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9')
    out = out * 10 + (s[n++] - '0');
  // A digit left over after maxDigits fails the whole number instead of splitting it, so "123/" is
  // no month 12. On failure s is untouched, but out has already been overwritten.
  if (n < minDigits || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return false;
  s.remove_prefix(n);
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

bool LeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : Days[month - 1];
}

struct Civil {
  int year = 0, month = 0, day = 0;
};

// m/d/yy or m/d/yyyy, a real day of the calendar.
std::optional<Civil> ParseDate(std::string_view s) {
  s = TrimBlanks(s);
  Civil d;
  if (!TakeNumber(s, 1, 2, d.month) || !TakeChar(s, '/') || !TakeNumber(s, 1, 2, d.day) ||
      !TakeChar(s, '/'))
    return std::nullopt;
  // What is left after the second slash must be the year and nothing else, so its length serves as
  // both the least and the most digits: "080" is refused for having three.
  const std::size_t digits = s.size();
  if ((digits != 2 && digits != 4) || !TakeNumber(s, digits, digits, d.year) || !s.empty())
    return std::nullopt;
  // 80 gives 1980 and 79 gives 2079. The century must be settled before the day is checked, since
  // 02/29 is valid in 2000 but not in 1900.
  if (digits == 2) d.year += d.year >= 80 ? 1900 : 2000;
  // The month's range is tested first because DaysInMonth uses it as an index into its table.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > DaysInMonth(d.year, d.month))
    return std::nullopt;
  return d;
}

// h:mm:ss, seconds of the day.
std::optional<int> ParseTime(std::string_view s) {
  s = TrimBlanks(s);
  int hour = 0, minute = 0, second = 0;
  // Only the hour may have a single digit. An empty text fails here too, which ObservationDates
  // relies on for a missing time.
  if (!TakeNumber(s, 1, 2, hour) || !TakeChar(s, ':') || !TakeNumber(s, 2, 2, minute) ||
      !TakeChar(s, ':') || !TakeNumber(s, 2, 2, second) || !s.empty())
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return hour * 3600 + minute * 60 + second;
}

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar, and back. Their seconds
// need 64 bits: a long has 32 on Windows.
long long DaysFromCivil(Civil d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  const int y = d.month <= 2 ? d.year - 1 : d.year;
  // Division in C++ rounds toward zero, so negative years are moved down first to get the era of
  // 400 years (146097 days) that contains them.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April (m
  // = 1), 61 for May (m = 2).
  const int dayOfYear = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: era 4, year 369 of
  // it, day 306 of that year, so 584388 + 135080 - 719468 = 0.
  return static_cast<long long>(era) * 146097 + dayOfEra - 719468;
}

Civil CivilFromDays(long long days) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<int>(days - era * 146097);
  // Takes out the leap days passed so far before dividing by 365. The last term keeps the era's
  // final day, 146096, in year 399 instead of starting a year 400.
  const int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula of DaysFromCivil; mp is again 0 for March, so 10 and 11 are January
  // and February of the next calendar year.
  const int mp = (5 * dayOfYear + 2) / 153;
  Civil d;
  d.day = dayOfYear - (153 * mp + 2) / 5 + 1;
  d.month = mp < 10 ? mp + 3 : mp - 9;
  d.year = static_cast<int>(yearOfEra + era * 400) + (d.month <= 2 ? 1 : 0);
  return d;
}

std::string IsoDate(Civil d) {
  char text[16];
  // The remainders bound the width of each field, so the text fits the buffer for any values.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year % 10000, d.month % 100, d.day % 100);
  return text;
}

// A time in hundredths of a second since 1970-01-01, of UTC or of a local clock.
using Hundredths = std::int64_t;
constexpr Hundredths PerDay = 8640000;

Hundredths At(Civil date, int seconds) {
  return (DaysFromCivil(date) * 86400 + seconds) * Hundredths{100};
}

Civil DayOf(Hundredths t) {
  // Rounds down for times before 1970 as well: t = -1 belongs to day -1, 1969-12-31, not to day 0.
  return CivilFromDays(static_cast<long long>(t >= 0 ? t / PerDay : (t - PerDay + 1) / PerDay));
}

// "yyyy-mm-ddThh:mm:ss", and ".h" or ".hh" where the hundredths are not 0.
std::string IsoDateTime(Hundredths t) {
  // DayOf rounds down, so this is 0 to 8639999 even before 1970, and the divisions below give no
  // negative parts.
  const Hundredths ofDay = t - static_cast<Hundredths>(DaysFromCivil(DayOf(t))) * PerDay;
  const auto seconds = static_cast<int>(ofDay / 100);
  const auto hundredths = static_cast<int>(ofDay % 100);
  char clock[24];
  std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  std::string text = IsoDate(DayOf(t)) + clock;
  if (hundredths != 0) {
    text += '.';
    // The tens digit is written even when 0, as 5 hundredths must read ".05"; a trailing 0 is
    // dropped, so 20 reads ".2".
    text += static_cast<char>('0' + hundredths / 10);
    if (hundredths % 10 != 0) text += static_cast<char>('0' + hundredths % 10);
  }
  return text;
}

// The Modified Julian Date of a UTC time: days since 1858-11-17T00:00.
double ModifiedJulianDate(Hundredths utc) {
  // 40587 is the Modified Julian Date of 1970-01-01T00:00, where the count of hundredths begins.
  return 40587.0 + static_cast<double>(utc) / static_cast<double>(PerDay);
}

bool InFitsYears(Hundredths t) {
  const int year = DayOf(t).year;
  return year >= 0 && year <= 9999;
}

std::string OffsetText(int offsetSeconds) {
  // The sign is printed apart from the size, because -1800 seconds has 0 hours and would lose it:
  // "UTC-00:30".
  const int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  char text[16];
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offsetSeconds < 0 ? '-' : '+',
                minutes / 60 % 100, minutes % 60);
  return text;
}

// How a comment names the zone of an offset taken from the zone's rules: its name and its
// name for that time ("Europe/Berlin CEST"), or the offset and that name.
std::string ZoneText(int offsetSeconds, const std::string& abbreviation) {
  const char* name = services::ZoneName();
  std::string text = name != nullptr ? std::string(name) : OffsetText(offsetSeconds);
  // A zone whose name is also its abbreviation, such as "UTC", is named once.
  if (!abbreviation.empty() && abbreviation != text) text += " " + abbreviation;
  return ", " + Printable(text);
}

services::LocalClock ClockOf(Hundredths local) {
  const Civil day = DayOf(local);
  const auto seconds =
      static_cast<int>((local - static_cast<Hundredths>(DaysFromCivil(day)) * PerDay) / 100);
  return {day.year, day.month, day.day, seconds / 3600, seconds / 60 % 60, seconds % 60};
}

// Where a reading of the local clock that marks one end of an exposure places both ends: in
// UTC where the offset is known (from the run, from the instant the reading is of, or from the
// zone's rules at that local time), else in local time. source names the reading for the
// comments ("Date and Time", "the file time").
class ExposureDates {
 public:
  // Sets the marked end, and the other one only when the exposure is known. At least one end
  // therefore has a value, and Local relies on that when it reads end_ without a check.
  ExposureDates(Hundredths mark, TimeMark which, std::optional<std::uint32_t> exposure,
                std::string source)
      : source_(std::move(source)) {
    (which == TimeMark::Start ? start_ : end_) = mark;
    if (exposure) {
      if (which == TimeMark::Start) end_ = mark + *exposure;
      if (which == TimeMark::End) start_ = mark - *exposure;
    }
    marked_ = mark;
    which_ = which;
  }

  DateKeywords Local() const {
    DateKeywords out;
    // The start is preferred even when it was derived: an end of 22:10:00 with 30000 hundredths
    // gives 22:05:00.
    const bool atStart = start_.has_value();
    out.dateLoc = IsoDateTime(atStart ? *start_ : *end_);
    out.localIsEnd = !atStart;
    out.locComment =
        std::string("Local time of the ") + (atStart ? "start" : "end") + ", from " + source_;
    return out;
  }

  DateKeywords Utc(const UtcOffset& utc, const LocalTime* instant) const {
    if (!utc.Known()) return Local();
    int offset = 0;
    std::string zone;
    DateKeywords out;
    // A fixed offset wins over everything; next comes the offset of a known instant, which is
    // unambiguous even in an hour the clock shows twice; the zone's rules are asked last.
    if (utc.minutes) {
      offset = *utc.minutes * 60;
      zone = " at " + OffsetText(offset);
    } else if (instant != nullptr && instant->utcOffsetSeconds) {
      offset = *instant->utcOffsetSeconds;
      zone = ZoneText(offset, instant->zone);
    } else {
      // The rules are asked about the reading itself, not the derived end, and both ends then
      // share that one offset.
      const services::ZoneOffset z = services::OffsetAtLocalTime(ClockOf(marked_));
      if (z.reading == services::ZoneOffset::Reading::Missing ||
          z.reading == services::ZoneOffset::Reading::Unknown) {
        // Local replaces the whole of out, so the flag and the note have to be set after it.
        out = Local();
        out.missingHour = z.reading == services::ZoneOffset::Reading::Missing;
        if (!out.missingHour)
          out.notes.push_back("TZ gives no offset for the local time " + out.dateLoc +
                              "; DATE-LOC written");
        return out;
      }
      out.repeatedHour = z.reading == services::ZoneOffset::Reading::Repeated;
      offset = z.offsetSeconds;
      zone = ZoneText(offset, z.abbreviation);
    }
    // Offsets are local minus UTC, so UTC is local less the shift: 21:30 at -18000 seconds becomes
    // 02:30 the next day.
    const Hundredths shift = Hundredths{offset} * 100;
    // Both ends must keep a four-digit year or neither is written in UTC: 00:30 on 01/01/0000 at
    // +01:00 would fall in year -1.
    if ((start_ && !InFitsYears(*start_ - shift)) || (end_ && !InFitsYears(*end_ - shift))) {
      DateKeywords local = Local();
      local.notes = std::move(out.notes);
      return local;
    }
    if (start_) {
      out.dateObs = IsoDateTime(*start_ - shift);
      out.mjdObs = ModifiedJulianDate(*start_ - shift);
      out.obsComment = "[UTC] from " + source_ + zone;
    }
    if (end_) {
      out.dateEnd = IsoDateTime(*end_ - shift);
      out.mjdEnd = ModifiedJulianDate(*end_ - shift);
      // The zone is named here only when there is no start, since the comment of DATE-OBS names it
      // otherwise.
      out.endComment = which_ == TimeMark::Start ? std::string("[UTC] DATE-OBS + EXPTIME")
                       : start_                  ? "[UTC] End, from " + source_
                                                 : "[UTC] End, from " + source_ + zone;
    }
    return out;
  }

 private:
  std::string source_;
  std::optional<Hundredths> start_;
  std::optional<Hundredths> end_;
  Hundredths marked_ = 0;
  TimeMark which_ = TimeMark::Start;
};

}  // namespace

DateKeywords ObservationDates(const St6Header& header, const UtcOffset& utc,
                              std::optional<std::uint32_t> exposure) {
  DateKeywords out;
  if (header.converted || !header.date || TrimBlanks(*header.date).empty()) return out;
  const std::string_view time = header.time ? TrimBlanks(*header.time) : std::string_view();
  // The placeholder is matched as exact text, before parsing; 01/01/80 with another time counts as
  // a real date.
  if (TrimBlanks(*header.date) == "01/01/80" && (time == "00:00:00" || time.empty())) return out;
  const std::optional<Civil> date = ParseDate(*header.date);
  if (!date) {
    out.notes.push_back("Date \"" + Printable(*header.date) +
                        "\" is not a valid date (mm/dd/yy); no DATE-OBS or DATE-LOC written");
    return out;
  }
  const std::optional<int> seconds = ParseTime(time);
  if (!seconds) {
    // A missing or blank time gets no note; only text that fails to parse does.
    if (!time.empty())
      out.notes.push_back("Time \"" + Printable(*header.time) +
                          "\" is not a valid time (hh:mm:ss); only the date is written, as "
                          "DATE-LOC");
    // The offset is not applied to a date alone, as without a time the UTC day cannot be told.
    out.dateLoc = IsoDate(*date);
    out.locComment = "Local date of the exposure, from Date";
    return out;
  }
  return ExposureDates(At(*date, *seconds), TimeMark::Start, exposure, "Date and Time")
      .Utc(utc, nullptr);
}

std::optional<LocalTime> LocalTimeOf(std::int64_t utcSeconds) {
  services::LocalClock clock;
  services::ZoneOffset offset;
  // The offset found here travels with the reading, so that FileTimeDates need not look it up
  // again from the local time.
  if (!services::LocalClockAt(utcSeconds, clock, offset)) return std::nullopt;
  return LocalTime{clock.year,
                   clock.month,
                   clock.day,
                   clock.hour * 3600 + clock.minute * 60 + clock.second,
                   offset.offsetSeconds,
                   offset.abbreviation};
}

DateKeywords FileTimeDates(const LocalTime& local, const UtcOffset& utc, TimeMark mark,
                           std::optional<std::uint32_t> exposure) {
  // The day is not checked here as ParseDate does, so local must hold a real calendar day.
  DateKeywords out = ExposureDates(At({local.year, local.month, local.day}, local.seconds), mark,
                                   exposure, "the file time")
                         .Utc(utc, &local);
  out.fromFileTime = true;
  return out;
}

}  // namespace pelkar::exporter
