// The zone's rules for readings of the local clock: the offset in winter and summer, the hour
// the clock repeats and the hour it skips, in zones that change for summer time and zones that
// changed their standard time; and the instant's reading back.
#include "services/local_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace services {
namespace {

// Sets TZ for a test and puts the caller's back.
class ZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    ASSERT_EQ(setenv("TZ", tz, 1), 0);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

using Reading = ZoneOffset::Reading;

TEST_F(ZoneTest, OffsetAtLocalTime) {
  const struct {
    const char* tz;
    LocalClock local;
    Reading reading;
    int offsetMinutes;
    const char* abbreviation;
  } cases[] = {
      {"Europe/Berlin", {2024, 1, 15, 22, 0, 0}, Reading::Unique, 60, "CET"},
      {"Europe/Berlin", {2024, 7, 15, 22, 0, 0}, Reading::Unique, 120, "CEST"},
      {"Europe/Berlin", {1994, 3, 12, 22, 10, 0}, Reading::Unique, 60, "CET"},
      // The last Sunday of October: 02:00 to 03:00 twice; the earlier reading is summer time.
      {"Europe/Berlin", {2024, 10, 27, 2, 30, 0}, Reading::Repeated, 120, "CEST"},
      {"Europe/Berlin", {2024, 10, 27, 1, 59, 59}, Reading::Unique, 120, "CEST"},
      {"Europe/Berlin", {2024, 10, 27, 3, 0, 0}, Reading::Unique, 60, "CET"},
      // The last Sunday of March: 02:00 to 03:00 never shows.
      {"Europe/Berlin", {2024, 3, 31, 2, 30, 0}, Reading::Missing, 0, ""},
      {"Europe/Berlin", {2024, 3, 31, 3, 0, 0}, Reading::Unique, 120, "CEST"},
      {"America/New_York", {2024, 11, 3, 1, 30, 0}, Reading::Repeated, -240, "EDT"},
      {"America/New_York", {2024, 3, 10, 2, 30, 0}, Reading::Missing, 0, ""},
      {"America/New_York", {1997, 7, 4, 21, 30, 0}, Reading::Unique, -240, "EDT"},
      // A change of standard time, not of summer time: UTC+4 to UTC+3 at 02:00.
      {"Europe/Moscow", {2014, 10, 26, 1, 30, 0}, Reading::Repeated, 240, "MSK"},
      // Half an hour of summer time.
      {"Australia/Lord_Howe", {2024, 4, 7, 1, 45, 0}, Reading::Repeated, 660, "+11"},
      {"UTC-2", {1994, 3, 12, 22, 10, 0}, Reading::Unique, 120, "UTC"},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    const LocalClock& l = c.local;
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(l.year) + "-" + std::to_string(l.month) +
                 "-" + std::to_string(l.day) + " " + std::to_string(l.hour) + ":" +
                 std::to_string(l.minute));
    const ZoneOffset got = OffsetAtLocalTime(c.local);
    EXPECT_EQ(got.reading, c.reading);
    if (c.reading == Reading::Missing) continue;
    EXPECT_EQ(got.offsetSeconds, c.offsetMinutes * 60);
    EXPECT_STREQ(got.abbreviation, c.abbreviation);
  }
}

TEST_F(ZoneTest, LocalClockAtAnInstant) {
  Zone("Europe/Berlin");
  // 2024-10-27 00:30 and 01:30 UTC both read 02:30 in Berlin, in summer and in winter time.
  const struct {
    std::int64_t utc;
    int hour;
    int offsetMinutes;
    const char* abbreviation;
  } cases[] = {{1729989000, 2, 120, "CEST"}, {1729992600, 2, 60, "CET"}};
  for (const auto& c : cases) {
    LocalClock local;
    ZoneOffset offset;
    ASSERT_TRUE(LocalClockAt(c.utc, local, offset));
    EXPECT_EQ(local.year * 10000 + local.month * 100 + local.day, 20241027);
    EXPECT_EQ(local.hour * 100 + local.minute, c.hour * 100 + 30);
    EXPECT_EQ(offset.offsetSeconds, c.offsetMinutes * 60);
    EXPECT_STREQ(offset.abbreviation, c.abbreviation);
  }
}

TEST_F(ZoneTest, ZoneNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {"Etc/GMT+5", "Etc/GMT+5"},
      {"UTC", "UTC"},
      {"UTC-2", nullptr},
      {"CET-1CEST,M3.5.0,M10.5.0/3", nullptr},
      {"", nullptr},
  };
  for (const auto& [tz, name] : cases) {
    Zone(tz);
    const char* got = ZoneName();
    EXPECT_EQ(got == nullptr ? std::string("(none)") : std::string(got),
              name == nullptr ? std::string("(none)") : std::string(name))
        << tz;
  }
  unsetenv("TZ");
  EXPECT_EQ(ZoneName(), nullptr);
}

}  // namespace
}  // namespace services
