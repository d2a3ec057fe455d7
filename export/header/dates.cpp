#include "export/header/dates.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "export/common/text.h"

namespace pelkar::exporter {

namespace {

// A whole number of 1 to maxDigits digits at the start of s, consumed.
bool TakeNumber(std::string_view& s, std::size_t minDigits, std::size_t maxDigits, int& out) {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9')
    out = out * 10 + (s[n++] - '0');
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
  const std::size_t digits = s.size();
  if ((digits != 2 && digits != 4) || !TakeNumber(s, digits, digits, d.year) || !s.empty())
    return std::nullopt;
  if (digits == 2) d.year += d.year >= 80 ? 1900 : 2000;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > DaysInMonth(d.year, d.month))
    return std::nullopt;
  return d;
}

// h:mm:ss, seconds of the day.
std::optional<int> ParseTime(std::string_view s) {
  s = TrimBlanks(s);
  int hour = 0, minute = 0, second = 0;
  if (!TakeNumber(s, 1, 2, hour) || !TakeChar(s, ':') || !TakeNumber(s, 2, 2, minute) ||
      !TakeChar(s, ':') || !TakeNumber(s, 2, 2, second) || !s.empty())
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return hour * 3600 + minute * 60 + second;
}

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar, and back.
long DaysFromCivil(Civil d) {
  const int y = d.month <= 2 ? d.year - 1 : d.year;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  const int dayOfYear = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return static_cast<long>(era) * 146097 + dayOfEra - 719468;
}

Civil CivilFromDays(long days) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<int>(days - era * 146097);
  const int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int mp = (5 * dayOfYear + 2) / 153;
  Civil d;
  d.day = dayOfYear - (153 * mp + 2) / 5 + 1;
  d.month = mp < 10 ? mp + 3 : mp - 9;
  d.year = static_cast<int>(yearOfEra + era * 400) + (d.month <= 2 ? 1 : 0);
  return d;
}

std::string IsoDate(Civil d) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year % 10000, d.month % 100, d.day % 100);
  return text;
}

std::string IsoDateTime(Civil d, int seconds) {
  char clock[16];
  std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d", seconds / 3600 % 100, seconds / 60 % 60,
                seconds % 60);
  return IsoDate(d) + clock;
}

// DATE-LOC of a local date and time, or with the offset DATE-OBS, days, months, years and
// leap days carried; a UTC date outside the years 0 to 9999 stays local.
DateKeywords LocalDates(Civil date, int seconds, std::optional<int> utcOffsetMinutes) {
  DateKeywords out;
  if (!utcOffsetMinutes) {
    out.dateLoc = IsoDateTime(date, seconds);
    return out;
  }
  const long utc = DaysFromCivil(date) * 86400 + seconds - *utcOffsetMinutes * 60L;
  const long days = (utc >= 0 ? utc : utc - 86399) / 86400;
  const Civil day = CivilFromDays(days);
  if (day.year < 0 || day.year > 9999) {
    out.dateLoc = IsoDateTime(date, seconds);
    return out;
  }
  out.dateObs = IsoDateTime(day, static_cast<int>(utc - days * 86400));
  return out;
}

}  // namespace

DateKeywords ObservationDates(const St6Header& header, std::optional<int> utcOffsetMinutes) {
  DateKeywords out;
  if (header.converted || !header.date || TrimBlanks(*header.date).empty()) return out;
  const std::string_view time = header.time ? TrimBlanks(*header.time) : std::string_view();
  if (TrimBlanks(*header.date) == "01/01/80" && (time == "00:00:00" || time.empty())) return out;
  const std::optional<Civil> date = ParseDate(*header.date);
  if (!date) {
    out.notes.push_back("Date \"" + Printable(*header.date) +
                        "\" is not a valid date (mm/dd/yy); no DATE-OBS or DATE-LOC written");
    return out;
  }
  const std::optional<int> seconds = ParseTime(time);
  if (!seconds) {
    if (!time.empty())
      out.notes.push_back("Time \"" + Printable(*header.time) +
                          "\" is not a valid time (hh:mm:ss); only the date is written, as "
                          "DATE-LOC");
    out.dateLoc = IsoDate(*date);
    return out;
  }
  return LocalDates(*date, *seconds, utcOffsetMinutes);
}

std::optional<LocalTime> LocalTimeOf(const std::timespec& time) {
  std::tm local{};
  if (localtime_r(&time.tv_sec, &local) == nullptr) return std::nullopt;
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour * 3600 + local.tm_min * 60 + second};
}

DateKeywords FileTimeDates(const LocalTime& local, std::optional<int> utcOffsetMinutes) {
  DateKeywords out = LocalDates({local.year, local.month, local.day}, local.seconds, utcOffsetMinutes);
  out.fromFileTime = true;
  return out;
}

}  // namespace pelkar::exporter
