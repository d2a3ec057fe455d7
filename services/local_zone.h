// The local time of this machine's zone (TZ) against UTC: what the zone's rules say of a
// reading of the local clock (its offset, or that the clock repeats or skips that time) and of
// an instant. The POSIX implementation asks the C library's zone rules; a Windows one would ask
// the system's rules for the year. No heap, no exceptions.
#pragma once

#include <cstdint>

namespace services {

/// A reading of the local clock: a day of the calendar and a time of day.
struct LocalClock {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

/// What the zone says of a reading of the local clock.
struct ZoneOffset {
  enum class Reading : std::uint8_t {
    Unique,    // the reading names one instant
    Repeated,  // the clock showed it twice (it was set back): offsetSeconds is the earlier's
    Missing,   // the clock never showed it (it was set forward): no offset
    Unknown,   // the zone's rules do not reach that date
  };
  Reading reading = Reading::Unknown;
  int offsetSeconds = 0;       // local time minus UTC
  char abbreviation[16] = {};  // the zone's name for that time ("CEST"), or empty
};

/// The offset of this machine's zone at that local time, by the zone's rules at that date.
ZoneOffset OffsetAtLocalTime(const LocalClock& local);

/// What the local clock of this machine's zone read at an instant (seconds since 1970 UTC),
/// with the offset and the zone's name for that time; false where the rules do not reach it.
bool LocalClockAt(std::int64_t utcSeconds, LocalClock& local, ZoneOffset& offset);

/// The name of the zone as TZ gives it ("Europe/Berlin", without a leading colon or the path
/// of the zone files), or null where TZ is unset or holds a rule rather than a name.
const char* ZoneName();

}  // namespace services
