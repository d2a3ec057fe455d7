// The header's local Date and Time, read as a calendar day and time of day, and the date
// keywords they give with and without the offset of that local time.
#include "export/header/dates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelkar::exporter {
namespace {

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
    St6Header h;
    h.date = c.date;
    if (c.time != nullptr) h.time = c.time;
    const DateKeywords got = ObservationDates(h, c.offset);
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
    const DateKeywords converted = ObservationDates(h, c.offset);
    EXPECT_EQ(converted.dateObs + converted.dateLoc, "") << shown;
    EXPECT_TRUE(converted.notes.empty()) << shown;
  }
}

}  // namespace
}  // namespace pelkar::exporter
