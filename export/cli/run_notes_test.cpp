// The notes a run tells once: counted over the inputs, each naming the first input it is about.
#include "export/cli/run_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkar::exporter {
namespace {

// The two flags stand apart from the bits of runNotes, so a test can set either without the other.
InputResult Converted(std::uint32_t runNotes, bool localDateOnly = false, bool undated = false) {
  InputResult result;
  result.kind = InputResult::Kind::Converted;
  result.runNotes = runNotes;
  result.localDateOnly = localDateOnly;
  result.undated = undated;
  return result;
}

TEST(RunNotes, OncePerRunWithACount) {
  RunNotes notes;
  notes.Count("night/lights/L1.ST4", Converted(run_notes::LongExposure | run_notes::NoTypeWord));
  notes.Count("night/lights/L2.ST4", Converted(run_notes::LongExposure | run_notes::NoTypeWord));
  // The newline in this name must come out escaped in the expected text, which keeps the note on
  // one line. With this image, three lack a type word but lie in two folders, night/lights and
  // night/M51: the note counts folders, not images.
  notes.Count("night/M51/a\nb.ST4", Converted(run_notes::NoTypeWord | run_notes::RepeatedHour));
  notes.Count("night/M51/c.ST6", Converted(run_notes::MissingHour, true));
  // Carries run_notes::All and both flags: were its kind overlooked, the long exposures below
  // would count 3 and not 2.
  InputResult failed = Converted(run_notes::All, true, true);
  failed.kind = InputResult::Kind::Failed;
  notes.Count("night/failed.ST4", failed);  // a failed input tells nothing
  MeaningOptions options;
  options.utcOffsetFromZone = true;
  const std::vector<std::string> expected = {
      "2 images have exposures over 655.35 s, which the ST-6 header holds cut to 16 bits; "
      "EXPTIME is the ST-4 trailer's own (the first: night/lights/L1.ST4)",
      "1 image is dated in an hour that the clock of TZ shows twice (when summer time ends): "
      "DATE-OBS takes the earlier ('night/M51/a'$'\\n''b.ST4')",
      "1 image is dated at a local time that the clock of TZ skips (when summer time begins): "
      "no DATE-OBS, DATE-LOC instead (night/M51/c.ST6)",
      "--imagetyp auto: no folder name up to the folder given holds a type word (dark, flat, "
      "bias, offset, light) for the images of 2 folders: they are LIGHT (the first: "
      "night/lights)",
  };
  // Comparing whole vectors pins the order of the notes too, and that c.ST6, though local only,
  // adds no second note about DATE-LOC.
  EXPECT_EQ(notes.Lines(options), expected);
}

TEST(RunNotes, DatesThatToolsWillMiss) {
  RunNotes notes;
  notes.Count("a.ST6", Converted(0, true));
  notes.Count("b.ST4", Converted(0, false, true));
  MeaningOptions local;
  // Without an offset asked for, the undated b.ST4 goes unmentioned.
  EXPECT_EQ(notes.Lines(local),
            std::vector<std::string>{
                "1 image is dated by DATE-LOC (local time) alone, which tools such as Siril do "
                "not read; --utc-offset auto (the rules of TZ) or +HH:MM (the local time minus "
                "UTC) gives DATE-OBS"});
  MeaningOptions utc;
  utc.utcOffsetMinutes = 60;
  // The same counts give another line, as Lines takes the options at each call: now the undated
  // image is told and the local date is not.
  EXPECT_EQ(notes.Lines(utc),
            std::vector<std::string>{"--utc-offset: 1 image has no date to give DATE-OBS (an ST-4 "
                                     "file carries none: --date-from-file-time takes its "
                                     "modification time)"});
  EXPECT_TRUE(RunNotes().Lines(utc).empty());
}

}  // namespace
}  // namespace pelkar::exporter
