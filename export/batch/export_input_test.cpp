// The byte forms that carry the run's settings and jobs to the workers and results back, the
// progress text, and the bound and the report of an ST-4 input.
#include "export/batch/export_input.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "export/cli/progress.h"
#include "export/formats/st4_input.h"

namespace pelkar::exporter {
namespace {

TEST(ExportInput, JobsAndResultsCrossWhole) {
  // The length is given because the literal holds a zero byte: 4 characters, the zero and 5 more
  // make 10. Built from the bare literal, the path would end at "in/a", and the test would not
  // show that a zero inside a path survives the crossing.
  const InputJob job{std::string("in/a\0b.ST6", 10), "out/sub", "DARK"};
  std::optional<InputJob> back = DecodeJob(EncodeJob(job));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->input, job.input);
  EXPECT_EQ(back->outputDir, job.outputDir);
  EXPECT_EQ(back->folderType, job.folderType);

  InputResult result;
  result.kind = InputResult::Kind::Skipped;
  // An empty text, and an empty note at the end of the list, still have to arrive as such: a form
  // that lost empty strings would give back one note instead of two.
  result.text = "";
  result.notes = {"a note", ""};
  InputResult dated{InputResult::Kind::Converted, "a -> b", {}};
  dated.localDateOnly = true;
  InputResult undated{InputResult::Kind::Converted, "c -> d", {}};
  undated.undated = true;
  undated.runNotes = run_notes::All;  // the notes a run tells once, summed by the program
  InputResult remade{
      InputResult::Kind::Converted, "e -> f, g (remade: the input changed since)", {}};
  remade.staged = true;
  remade.replace = true;
  remade.marks = {std::string(64, 'a') + " " + std::string(32, 'b') + " 1", "", "ST-6"};
  // The failed result puts a nonzero error in the third field, where the others have zero. Between
  // them the five results cover the three kinds, each date mark, the summed notes and the marks of
  // a remade input, one of them empty.
  for (const InputResult& r :
       {result, InputResult{InputResult::Kind::Failed, "why", EMFILE}, dated, undated, remade}) {
    const std::string bytes = EncodeResult(r);
    std::optional<InputResult> decoded = DecodeResult(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, r.kind);
    EXPECT_EQ(decoded->text, r.text);
    EXPECT_EQ(decoded->error, r.error);
    EXPECT_EQ(decoded->notes, r.notes);
    EXPECT_EQ(decoded->localDateOnly, r.localDateOnly);
    EXPECT_EQ(decoded->undated, r.undated);
    EXPECT_EQ(decoded->runNotes, r.runNotes);
    EXPECT_EQ(decoded->replace, r.replace);
    EXPECT_EQ(decoded->marks, r.marks);
    // Cut anywhere, or with a byte too many, it does not read.
    for (std::size_t size = 0; size < bytes.size(); ++size)
      EXPECT_FALSE(DecodeResult(bytes.substr(0, size))) << size;
    EXPECT_FALSE(DecodeResult(bytes + "x"));
  }
  // The kind is the form's first byte. 3 belongs to none of the kinds, so the decoder has to
  // refuse it rather than turn it into an enum value that no switch expects.
  std::string badKind = EncodeResult(result);
  badKind[0] = 3;
  EXPECT_FALSE(DecodeResult(badKind));
  // All holds the notes that exist, so one more than it is a value no run can tell. It has to be
  // refused on reading, or a bad sum would reach the program's notes.
  InputResult unknownNote = undated;
  unknownNote.runNotes = run_notes::All + 1;
  EXPECT_FALSE(DecodeResult(EncodeResult(unknownNote)));
}

// Every option a worker works by crosses whole: each one away from its default in turn, and all
// at once; cut anywhere, or with a byte too many, the settings do not read.
TEST(ExportInput, TheRunsSettingsCrossWhole) {
  // Compares field by field, so an option that is added has to be added here and to the changes
  // below; otherwise it could get lost on the way without a failure here.
  const auto same = [](const RunSettings& a, const RunSettings& b) {
    const Options& x = a.options;
    const Options& y = b.options;
    return x.fits == y.fits && x.png == y.png && x.outputDir == y.outputDir && x.force == y.force &&
           x.stretch == y.stretch && x.aspect == y.aspect && x.depth == y.depth &&
           x.pngCompression == y.pngCompression &&
           x.meaning.utcOffsetMinutes == y.meaning.utcOffsetMinutes &&
           x.meaning.dateFromFileTime == y.meaning.dateFromFileTime &&
           x.meaning.imageType == y.meaning.imageType && x.meaning.object == y.meaning.object &&
           x.noteEncoding == y.noteEncoding && x.st6 == y.st6 && a.skipExisting == b.skipExisting;
  };
  const std::vector<std::function<void(RunSettings&)>> changes = {
      [](RunSettings& s) { s.options.fits = false; },
      [](RunSettings& s) { s.options.png = false; },
      [](RunSettings& s) { s.options.outputDir = std::string("out/\0x", 6); },
      [](RunSettings& s) { s.options.force = true; },
      [](RunSettings& s) { s.options.stretch = StretchMode::Header; },
      [](RunSettings& s) { s.options.aspect = false; },
      [](RunSettings& s) { s.options.depth = 16; },
      [](RunSettings& s) { s.options.pngCompression = PngCompression::Small; },
      [](RunSettings& s) { s.options.meaning.utcOffsetMinutes = -570; },
      [](RunSettings& s) { s.options.meaning.dateFromFileTime = true; },
      [](RunSettings& s) { s.options.meaning.imageType = "DARK"; },
      [](RunSettings& s) { s.options.meaning.object = ""; },
      [](RunSettings& s) { s.options.noteEncoding = NoteEncoding::Latin1; },
      [](RunSettings& s) { s.options.st6 = true; },
      [](RunSettings& s) { s.skipExisting = true; },
  };
  RunSettings all;
  // In round k, settings holds change k alone while all has gathered changes 0 to k. The one round
  // past the end makes no change, so the untouched defaults cross too, together with the full set.
  for (std::size_t k = 0; k <= changes.size(); ++k) {
    RunSettings settings;
    if (k < changes.size()) {
      changes[k](settings);
      changes[k](all);
      // Guards the list itself: were a default to become the value that its change sets, that
      // round would prove nothing about the option.
      EXPECT_FALSE(same(settings, RunSettings{})) << "change " << k << " changes nothing";
    }
    for (const RunSettings& s : {settings, all}) {
      const std::string bytes = EncodeSettings(s);
      std::optional<RunSettings> back = DecodeSettings(bytes);
      ASSERT_TRUE(back) << k;
      EXPECT_TRUE(same(*back, s)) << "change " << k;
      for (std::size_t size = 0; size < bytes.size(); ++size)
        EXPECT_FALSE(DecodeSettings(bytes.substr(0, size))) << size;
      EXPECT_FALSE(DecodeSettings(bytes + "x"));
    }
  }
}

TEST(St4Input, AFileLongerThanTheBoundAndPelkarsReport) {
  // One byte over the bound is the shortest file that must be refused. The bytes are no image
  // either, so the reason expected below also shows that the length is what gets reported.
  const std::vector<unsigned char> huge(MaxSt4File + 1, 'x');
  Expected<St4Conversion> st6 = St6FromSt4("HUGE.ST4", huge);
  ASSERT_FALSE(st6);
  EXPECT_EQ(st6.reason(), "longer than 16777216 bytes: too long for an ST-4 image file");
  // The blank lines, the indent and the leading "Error: " go and the message itself stays. In the
  // second report, which has no such prefix, the trimmed lines are joined with a single space.
  EXPECT_EQ(PelkarReport("\r\n\r\n    Error: File \"A B.ST4\" not found.\r\n\r\n"),
            "File \"A B.ST4\" not found.");
  EXPECT_EQ(PelkarReport("\r\n  line one \r\n\r\n\tline two\r\n"), "line one line two");
}

TEST(ExportInput, ProgressText) {
  struct Case {
    std::size_t done, total;
    double rate;
    std::string current;
    std::size_t width;
    std::string text;
  };
  // With width 40 the text may take 39 bytes: the counts and the rate, rounded from 85.26 to 85.3,
  // take 23 and the dots 3, which leaves the last 13 bytes of the path, "y/IMG0001.ST6". A rate of
  // 0 is left out. At width 12 there is no room for a path, and the text is cut after 11 bytes.
  const Case cases[] = {
      {0, 2000, 0, "in/a.ST6", 80, "0/2000, in/a.ST6"},
      {12, 2000, 85.26, "in/a.ST6", 80, "12/2000, 85.3 files/s, in/a.ST6"},
      {12, 2000, 85.26, "archive/2019/january/IMG0001.ST6", 40,
       "12/2000, 85.3 files/s, ...y/IMG0001.ST6"},
      // Cut at the start of a character, never inside one.
      {12, 2000, 85.26, "archive/caf\xc3\xa9/IMG.ST6", 35, "12/2000, 85.3 files/s, .../IMG.ST6"},
      {12, 2000, 85.26, "archive/caf\xc3\xa9/IMG.ST6", 37,
       "12/2000, 85.3 files/s, ...\xc3\xa9/IMG.ST6"},
      {12, 2000, 85.26, "in/a.ST6", 12, "12/2000, 85"},
  };
  for (const Case& c : cases) {
    const std::string text = ProgressText(c.done, c.total, c.rate, c.current, c.width);
    EXPECT_EQ(text, c.text) << c.width;
    // The text stays strictly shorter than the width. Both are compared in bytes, so the accented
    // letter above counts as two.
    EXPECT_LT(text.size(), c.width);
  }
}

}  // namespace
}  // namespace pelkar::exporter
