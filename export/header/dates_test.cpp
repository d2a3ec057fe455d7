// The header's local Date and Time, read as a calendar day and time of day, and the date
// keywords they give with and without the offset of that local time; the start and the end of
// the exposure from a time that marks either; the offset by the zone's rules at each date.
#include "export/header/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

namespace pelkar::exporter {
namespace {

#ifndef _WIN32
// TZ for one test, and the caller's back after it (Windows takes its zone from the system).
class ZoneOfTest {
 public:
  explicit ZoneOfTest(const char* tz) {
    if (const char* saved = std::getenv("TZ")) saved_ = saved;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneOfTest() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};
#endif

St6Header Dated(const char* date, const char* time) {
  St6Header h;
  h.date = date;
  if (time != nullptr) h.time = time;
  return h;
}

TEST(HeaderDates, TrueToTheirZone) {
  struct Case {
    const char* date;
    const char* time;  // nullptr: no Time line
    std::optional<int> offset;
    const char* dateObs;
    const char* dateLoc;
    const char* note;  // the start of the one note, or nullptr for none
  };
  const Case cases[] = {
      {"12/31/99", "23:59:58", std::nullopt, "", "1999-12-31T23:59:58", nullptr},
      {"12/31/99", "23:59:58", 120, "1999-12-31T21:59:58", "", nullptr},
      {"12/31/99", "23:30:00", -60, "2000-01-01T00:30:00", "", nullptr},
      {"03/01/00", "01:00:00", 120, "2000-02-29T23:00:00", "", nullptr},
      {"03/01/1900", "00:30:00", 60, "1900-02-28T23:30:00", "", nullptr},
      {"03/01/93", "00:30:00", 60, "1993-02-28T23:30:00", "", nullptr},
      {"02/28/96", "23:00:00", -90, "1996-02-29T00:30:00", "", nullptr},
      {"01/01/80", "00:00:00", 0, "", "", nullptr},  // the placeholder
      {"01/01/80", nullptr, std::nullopt, "", "", nullptr},
      {"01/01/80", "12:00:00", 0, "1980-01-01T12:00:00", "", nullptr},
      {"1/2/79", "7:05:09", std::nullopt, "", "2079-01-02T07:05:09", nullptr},
      {" 07/04/97 ", " 21:30:00 ", std::nullopt, "", "1997-07-04T21:30:00", nullptr},
      {"02/29/04", "25:00:00", 0, "", "2004-02-29", "Time \"25:00:00\" is not a valid time"},
      {"02/29/04", nullptr, 0, "", "2004-02-29", nullptr},
      {"02/29/04", "12:60:00", std::nullopt, "", "2004-02-29", "Time \"12:60:00\""},
      {"02/29/04", "12:00", std::nullopt, "", "2004-02-29", "Time \"12:00\""},
      {"02/31/93", "21:30:00", 60, "", "", "Date \"02/31/93\" is not a valid date"},
      {"02/29/93", "21:30:00", std::nullopt, "", "", "Date \"02/29/93\""},
      {"02/29/1900", "21:30:00", std::nullopt, "", "", "Date \"02/29/1900\""},
      {"13/01/80", "12:00:00", std::nullopt, "", "", "Date \"13/01/80\""},
      {"00/01/80", "12:00:00", std::nullopt, "", "", "Date \"00/01/80\""},
      {"01/00/80", "12:00:00", std::nullopt, "", "", "Date \"01/00/80\""},
      {"01-01-80", "12:00:00", std::nullopt, "", "", "Date \"01-01-80\""},
      {"01/01/080", "12:00:00", std::nullopt, "", "", "Date \"01/01/080\""},
      {"01/01/8\xe9", "12:00:00", std::nullopt, "", "", "Date \"01/01/8\\xe9\""},
  };
  for (const Case& c : cases) {
    St6Header h = Dated(c.date, c.time);
    const DateKeywords got = ObservationDates(h, {c.offset});
    const std::string shown = std::string(c.date) + " " + (c.time ? c.time : "-");
    EXPECT_EQ(got.dateObs, c.dateObs) << shown;
    EXPECT_EQ(got.dateLoc, c.dateLoc) << shown;
    if (c.note == nullptr) {
      EXPECT_TRUE(got.notes.empty()) << shown << ": " << got.notes[0];
    } else {
      ASSERT_EQ(got.notes.size(), 1u) << shown;
      EXPECT_EQ(got.notes[0].rfind(c.note, 0), 0u) << got.notes[0];
    }
    // An image converted from ST-4 never has a date of its own.
    h.converted = true;
    const DateKeywords converted = ObservationDates(h, {c.offset});
    EXPECT_EQ(converted.dateObs + converted.dateLoc, "") << shown;
    EXPECT_TRUE(converted.notes.empty()) << shown;
  }
}

// The header's time is the start; with the exposure (hundredths), the end follows.
TEST(HeaderDates, StartAndEndOfTheExposure) {
  const struct {
    std::optional<std::uint32_t> exposure;
    const char* dateEnd;
    double mjdEnd;
  } cases[] = {
      {30000, "1997-07-05T02:35:00", 50634.10763889},
      {3020, "1997-07-05T02:30:30.2", 50634.10451620},
      {5, "1997-07-05T02:30:00.05", 50634.10416725},
      {0, "1997-07-05T02:30:00", 50634.10416667},
      {std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    const DateKeywords got = ObservationDates(Dated("07/04/97", "21:30:00"), {-300}, c.exposure);
    EXPECT_EQ(got.dateObs, "1997-07-05T02:30:00");
    EXPECT_NEAR(got.mjdObs.value_or(0), 50634.10416667, 1e-8);
    EXPECT_EQ(got.dateEnd, c.dateEnd);
    EXPECT_NEAR(got.mjdEnd.value_or(0), c.mjdEnd, 1e-8) << c.dateEnd;
    EXPECT_EQ(got.obsComment, "[UTC] from Date and Time at UTC-05:00");
    EXPECT_EQ(got.endComment, c.exposure ? "[UTC] DATE-OBS + EXPTIME" : "");
  }
  // Without the offset, local time alone: the start.
  const DateKeywords local = ObservationDates(Dated("07/04/97", "21:30:00"), {}, 30000);
  EXPECT_EQ(local.dateLoc, "1997-07-04T21:30:00");
  EXPECT_EQ(local.dateObs + local.dateEnd, "");
  EXPECT_FALSE(local.mjdObs || local.mjdEnd);
}

// --utc-offset auto: the offset of TZ's rules at each local time, named in the comment.
// The zone's rules as TZ gives them (Windows takes its zone from the system).
#ifndef _WIN32
TEST(HeaderDates, TheZonesOffsetAtEachDate) {
  const ZoneOfTest zone("Europe/Berlin");
  const struct {
    const char* date;
    const char* time;
    const char* dateObs;
    const char* dateLoc;
    const char* comment;
    bool repeated;
    bool missing;
  } cases[] = {
      {"01/15/24", "22:00:00", "2024-01-15T21:00:00", "",
       "[UTC] from Date and Time, Europe/Berlin CET", false, false},
      {"07/15/24", "22:00:00", "2024-07-15T20:00:00", "",
       "[UTC] from Date and Time, Europe/Berlin CEST", false, false},
      // The hour shown twice: the earlier, still summer time.
      {"10/27/24", "02:30:00", "2024-10-27T00:30:00", "",
       "[UTC] from Date and Time, Europe/Berlin CEST", true, false},
      // The hour never shown: no UTC date, the local one.
      {"03/31/24", "02:30:00", "", "2024-03-31T02:30:00", "", false, true},
  };
  for (const auto& c : cases) {
    const DateKeywords got = ObservationDates(Dated(c.date, c.time), {std::nullopt, true}, 6000);
    EXPECT_EQ(got.dateObs, c.dateObs) << c.date;
    EXPECT_EQ(got.dateLoc, c.dateLoc) << c.date;
    EXPECT_EQ(got.obsComment, c.comment) << c.date;
    EXPECT_EQ(got.repeatedHour, c.repeated) << c.date;
    EXPECT_EQ(got.missingHour, c.missing) << c.date;
    EXPECT_EQ(got.dateEnd.empty(), c.missing) << c.date;
    EXPECT_TRUE(got.notes.empty()) << c.date;
  }
  // A zone given by its rule rather than a name: the offset and the zone's name for the time.
  const ZoneOfTest rule("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(ObservationDates(Dated("07/15/24", "22:00:00"), {std::nullopt, true}).obsComment,
            "[UTC] from Date and Time, UTC+02:00 CEST");
}

// The keywords as one line: each one written, its value and its comment.
std::string Cards(const DateKeywords& d) {
  std::string text;
  for (const auto& [key, value, comment] : {std::tuple{"DATE-OBS", &d.dateObs, &d.obsComment},
                                            std::tuple{"DATE-END", &d.dateEnd, &d.endComment},
                                            std::tuple{"DATE-LOC", &d.dateLoc, &d.locComment}})
    if (!value->empty())
      text += std::string(text.empty() ? "" : "; ") + key + "=" + *value + " / " + *comment;
  return text;
}

// A file time marks the end of the exposure (saved after the readout), or its start.
TEST(FileTimeDates, StartLessTheExposure) {
  const ZoneOfTest zone("Europe/Berlin");
  const LocalTime read{1994, 3, 12, 22 * 3600 + 10 * 60};  // the local time alone
  LocalTime instant = read;                                // and as the reading of an instant
  instant.utcOffsetSeconds = 3600;
  instant.zone = "CET";
  const UtcOffset plus2{120};
  const UtcOffset local{};
  const UtcOffset zoneRules{std::nullopt, true};
  const struct {
    const LocalTime* time;
    const UtcOffset* utc;
    TimeMark mark;
    std::optional<std::uint32_t> exposure;
    const char* cards;
  } cases[] = {
      {&read, &plus2, TimeMark::End, 30000,
       "DATE-OBS=1994-03-12T20:05:00 / [UTC] from the file time at UTC+02:00; "
       "DATE-END=1994-03-12T20:10:00 / [UTC] End, from the file time"},
      {&read, &plus2, TimeMark::Start, 30000,
       "DATE-OBS=1994-03-12T20:10:00 / [UTC] from the file time at UTC+02:00; "
       "DATE-END=1994-03-12T20:15:00 / [UTC] DATE-OBS + EXPTIME"},
      {&read, &plus2, TimeMark::End, 20,
       "DATE-OBS=1994-03-12T20:09:59.8 / [UTC] from the file time at UTC+02:00; "
       "DATE-END=1994-03-12T20:10:00 / [UTC] End, from the file time"},
      // No exposure to go by (a negative one): the end alone.
      {&read, &plus2, TimeMark::End, std::nullopt,
       "DATE-END=1994-03-12T20:10:00 / [UTC] End, from the file time at UTC+02:00"},
      {&read, &local, TimeMark::End, 30000,
       "DATE-LOC=1994-03-12T22:05:00 / Local time of the start, from the file time"},
      {&read, &local, TimeMark::End, std::nullopt,
       "DATE-LOC=1994-03-12T22:10:00 / Local time of the end, from the file time"},
      // With the zone's rules, the instant's own offset; without one, the rules at that time.
      {&instant, &zoneRules, TimeMark::End, 30000,
       "DATE-OBS=1994-03-12T21:05:00 / [UTC] from the file time, Europe/Berlin CET; "
       "DATE-END=1994-03-12T21:10:00 / [UTC] End, from the file time"},
      {&read, &zoneRules, TimeMark::Start, 6000,
       "DATE-OBS=1994-03-12T21:10:00 / [UTC] from the file time, Europe/Berlin CET; "
       "DATE-END=1994-03-12T21:11:00 / [UTC] DATE-OBS + EXPTIME"},
  };
  for (const auto& c : cases) {
    const DateKeywords got = FileTimeDates(*c.time, *c.utc, c.mark, c.exposure);
    EXPECT_EQ(Cards(got), c.cards);
    EXPECT_EQ(got.localIsEnd, !c.exposure && !c.utc->Known()) << c.cards;
    EXPECT_TRUE(got.fromFileTime);
  }
}

#endif
}  // namespace
}  // namespace pelkar::exporter
