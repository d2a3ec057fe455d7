// The zone's rules on Windows, the system's own for each year, as --utc-offset auto takes them:
// the offset in winter and summer, the hour the clock repeats and the hour it skips, and an
// instant's reading back. Wine takes its zone from TZ, which the test sets to Europe/Berlin; on
// a machine in another zone there is nothing to compare with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "services/local_zone.h"

namespace services {
namespace {

TEST(Win32ZoneTest, TheSystemsRulesForEachYear) {
  using Reading = ZoneOffset::Reading;
  // The test's run gives TZ; a Windows machine takes its zone from its settings instead.
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || std::string(tz) != "Europe/Berlin")
    GTEST_SKIP() << "TZ is not Europe/Berlin: the machine's zone is its own";
  const struct {
    LocalClock local;
    Reading reading;
    int offsetMinutes;
  } cases[] = {
      {{2024, 1, 15, 22, 0, 0}, Reading::Unique, 60},
      {{2024, 7, 15, 22, 0, 0}, Reading::Unique, 120},
      {{1994, 3, 12, 22, 10, 0}, Reading::Unique, 60},
      {{2024, 10, 27, 2, 30, 0}, Reading::Repeated, 120},  // the earlier of the two
      {{2024, 10, 27, 3, 0, 0}, Reading::Unique, 60},
      {{2024, 3, 31, 2, 30, 0}, Reading::Missing, 0},
      {{2024, 3, 31, 3, 0, 0}, Reading::Unique, 120},
  };
  for (const auto& c : cases) {
    const LocalClock& l = c.local;
    SCOPED_TRACE(std::to_string(l.year) + "-" + std::to_string(l.month) + "-" +
                 std::to_string(l.day) + " " + std::to_string(l.hour) + ":" +
                 std::to_string(l.minute));
    const ZoneOffset got = OffsetAtLocalTime(c.local);
    EXPECT_EQ(got.reading, c.reading);
    if (c.reading != Reading::Missing) {
      EXPECT_EQ(got.offsetSeconds, c.offsetMinutes * 60);
    }
    EXPECT_STREQ(got.abbreviation, "");
  }
  // 2024-10-27 00:30 and 01:30 UTC both read 02:30, in summer and in winter time.
  for (const auto& [utc, offsetMinutes] : {std::pair{1729989000, 120}, std::pair{1729992600, 60}}) {
    LocalClock local;
    ZoneOffset offset;
    ASSERT_TRUE(LocalClockAt(utc, local, offset));
    EXPECT_EQ(local.year * 10000 + local.month * 100 + local.day, 20241027);
    EXPECT_EQ(local.hour * 100 + local.minute, 230);
    EXPECT_EQ(offset.offsetSeconds, offsetMinutes * 60);
  }
  ASSERT_NE(ZoneName(), nullptr);
  EXPECT_NE(std::string(ZoneName()), "");
}

}  // namespace
}  // namespace services
