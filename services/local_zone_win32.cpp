// The zone's rules on Windows: the system's own rules for each year (GetTimeZoneInformationForYear
// with the dynamic zone of this machine), which may differ from the history of other systems'
// zone files for old dates. Windows has no abbreviations for its zones' times: none is given.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "services/local_zone.h"

namespace services {

namespace {

// Seconds between 1601-01-01 (FILETIME's start) and 1970-01-01.
constexpr std::int64_t FileTimeEpoch = 11644473600;

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int year, int month, int day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

std::int64_t AsIfUtc(const LocalClock& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::int64_t SecondsOf(const SYSTEMTIME& t) {
  return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600 + t.wMinute * 60 +
         t.wSecond;
}

// The UTC instant as a SYSTEMTIME; false before 1601 or past what the system can tell.
bool SystemTimeAt(std::int64_t utcSeconds, SYSTEMTIME& out) {
  if (utcSeconds < -FileTimeEpoch) return false;
  const auto ticks = static_cast<ULONGLONG>(utcSeconds + FileTimeEpoch) * 10000000ULL;
  FILETIME file;
  file.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffULL);
  file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return FileTimeToSystemTime(&file, &out) != 0;
}

bool Shows(const SYSTEMTIME& t, const LocalClock& c) {
  return t.wYear == c.year && t.wMonth == c.month && t.wDay == c.day && t.wHour == c.hour &&
         t.wMinute == c.minute && t.wSecond == c.second;
}

bool ThisZone(DYNAMIC_TIME_ZONE_INFORMATION& zone) {
  return GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
}

// What the local clock showed at the UTC instant, by the zone's rules of that instant's year
// (GetTimeZoneInformationForYear; SystemTimeToTzSpecificLocalTimeEx would do both in one call,
// but Wine 8 has none). No zone changes its clock at the turn of a year.
bool ShownAt(const DYNAMIC_TIME_ZONE_INFORMATION& zone, std::int64_t utcSeconds,
             SYSTEMTIME& shown) {
  SYSTEMTIME utc;
  TIME_ZONE_INFORMATION year{};
  auto& dynamic = const_cast<DYNAMIC_TIME_ZONE_INFORMATION&>(zone);
  return SystemTimeAt(utcSeconds, utc) &&
         GetTimeZoneInformationForYear(utc.wYear, &dynamic, &year) &&
         SystemTimeToTzSpecificLocalTime(&year, &utc, &shown);
}

}  // namespace

ZoneOffset OffsetAtLocalTime(const LocalClock& local) {
  ZoneOffset out;
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  TIME_ZONE_INFORMATION year{};
  if (local.year < 1601 || local.year > 30827 || !ThisZone(zone) ||
      !GetTimeZoneInformationForYear(static_cast<USHORT>(local.year), &zone, &year))
    return out;
  // The instants that may show this reading: the reading less the year's standard offset and
  // less its summer offset; a time the clock showed twice is shown by both.
  const std::int64_t asUtc = AsIfUtc(local);
  const std::int64_t candidates[] = {asUtc + (year.Bias + year.StandardBias) * 60LL,
                                     asUtc + (year.Bias + year.DaylightBias) * 60LL};
  bool found = false;
  bool reachable = false;
  std::int64_t first = 0;
  std::int64_t last = 0;
  for (const std::int64_t candidate : candidates) {
    SYSTEMTIME shown;
    if (!ShownAt(zone, candidate, shown)) continue;
    reachable = true;
    if (!Shows(shown, local)) continue;
    if (!found || candidate < first) first = candidate;
    if (!found || candidate > last) last = candidate;
    found = true;
  }
  if (!found) {
    out.reading = reachable ? ZoneOffset::Reading::Missing : ZoneOffset::Reading::Unknown;
    return out;
  }
  out.reading = first == last ? ZoneOffset::Reading::Unique : ZoneOffset::Reading::Repeated;
  out.offsetSeconds = static_cast<int>(asUtc - first);
  return out;
}

bool LocalClockAt(std::int64_t utcSeconds, LocalClock& local, ZoneOffset& offset) {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  SYSTEMTIME shown;
  if (!ThisZone(zone) || !ShownAt(zone, utcSeconds, shown)) return false;
  local = {shown.wYear, shown.wMonth, shown.wDay, shown.wHour, shown.wMinute, shown.wSecond};
  offset.reading = ZoneOffset::Reading::Unique;
  offset.offsetSeconds = static_cast<int>(SecondsOf(shown) - utcSeconds);
  offset.abbreviation[0] = '\0';
  return true;
}

const char* ZoneName() {
  // The system's name of the zone ("W. Europe Standard Time"), in UTF-8.
  static char name[3 * 128 + 1];
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (!ThisZone(zone) || zone.TimeZoneKeyName[0] == L'\0') return nullptr;
  const int n = WideCharToMultiByte(CP_UTF8, 0, zone.TimeZoneKeyName, -1, name,
                                    static_cast<int>(sizeof name), nullptr, nullptr);
  return n > 0 ? name : nullptr;
}

}  // namespace services
