#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "services/local_zone.h"

namespace services {

namespace {

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int year, int month, int day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The reading taken as if it were UTC: the instant it names less its offset.
std::int64_t AsIfUtc(const LocalClock& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

bool ReadClock(std::int64_t utc, std::tm& out) {
  const auto instant = static_cast<std::time_t>(utc);
  return localtime_r(&instant, &out) != nullptr;
}

bool Shows(const std::tm& t, const LocalClock& c) {
  return t.tm_year + 1900 == c.year && t.tm_mon + 1 == c.month && t.tm_mday == c.day &&
         t.tm_hour == c.hour && t.tm_min == c.minute && t.tm_sec == c.second;
}

void TakeName(const std::tm& t, ZoneOffset& offset) {
  offset.abbreviation[0] = '\0';
  if (t.tm_zone == nullptr) return;
  std::strncpy(offset.abbreviation, t.tm_zone, sizeof offset.abbreviation - 1);
  offset.abbreviation[sizeof offset.abbreviation - 1] = '\0';
}

}  // namespace

ZoneOffset OffsetAtLocalTime(const LocalClock& local) {
  tzset();
  ZoneOffset out;
  // The instants that may show this reading: the one mktime makes of it (the zone choosing
  // whether summer time applies), and the reading less the offset that the zone had a day
  // before and a day after; a time the clock showed twice lies between two such offsets.
  const std::int64_t asUtc = AsIfUtc(local);
  std::int64_t candidates[3];
  int count = 0;
  std::tm made{};
  made.tm_year = local.year - 1900;
  made.tm_mon = local.month - 1;
  made.tm_mday = local.day;
  made.tm_hour = local.hour;
  made.tm_min = local.minute;
  made.tm_sec = local.second;
  made.tm_isdst = -1;
  candidates[count++] = static_cast<std::int64_t>(std::mktime(&made));
  bool reachable = false;
  for (const std::int64_t away : {std::int64_t{-86400}, std::int64_t{86400}}) {
    std::tm near{};
    if (!ReadClock(asUtc + away, near)) continue;
    reachable = true;
    candidates[count++] = asUtc - near.tm_gmtoff;
  }
  bool found = false;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::tm firstShown{};
  for (int k = 0; k < count; ++k) {
    std::tm shown{};
    if (!ReadClock(candidates[k], shown) || !Shows(shown, local)) continue;
    if (!found || candidates[k] < first) {
      first = candidates[k];
      firstShown = shown;
    }
    if (!found || candidates[k] > last) last = candidates[k];
    found = true;
  }
  if (!found) {
    out.reading = reachable ? ZoneOffset::Reading::Missing : ZoneOffset::Reading::Unknown;
    return out;
  }
  out.reading = first == last ? ZoneOffset::Reading::Unique : ZoneOffset::Reading::Repeated;
  out.offsetSeconds = static_cast<int>(asUtc - first);
  TakeName(firstShown, out);
  return out;
}

bool LocalClockAt(std::int64_t utcSeconds, LocalClock& local, ZoneOffset& offset) {
  tzset();
  std::tm shown{};
  if (!ReadClock(utcSeconds, shown)) return false;
  local.year = shown.tm_year + 1900;
  local.month = shown.tm_mon + 1;
  local.day = shown.tm_mday;
  local.hour = shown.tm_hour;
  local.minute = shown.tm_min;
  local.second = shown.tm_sec > 59 ? 59 : shown.tm_sec;  // a leap second
  offset.reading = ZoneOffset::Reading::Unique;
  offset.offsetSeconds = static_cast<int>(shown.tm_gmtoff);
  TakeName(shown, offset);
  return true;
}

const char* ZoneName() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return nullptr;
  if (*tz == ':') ++tz;
  // A path to a zone file: its name below the zone folder.
  if (const char* below = std::strstr(tz, "zoneinfo/"); below != nullptr) tz = below + 9;
  if (*tz == '\0' || *tz == '/' || std::strchr(tz, ',') != nullptr) return nullptr;
  // A name has a slash (Europe/Berlin, Etc/GMT+5) or letters alone (UTC, Japan); anything
  // else is a rule (CET-1CEST,M3.5.0,M10.5.0/3; UTC-2), which the zone's abbreviations tell.
  if (std::strchr(tz, '/') != nullptr) return tz;
  for (const char* c = tz; *c != '\0'; ++c)
    if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || *c == '_')) return nullptr;
  return tz;
}

}  // namespace services
