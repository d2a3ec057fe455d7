// The fingerprint: parts that do not read make none; each option shapes the digest of the
// outputs it shapes and no other; the values' half covers the values settled for the input.
#include "export/formats/fingerprint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "export/formats/exporter.h"

namespace pelkar::exporter {
namespace {

TEST(Fingerprint, PartsThatDoNotReadMakeNone) {
  const std::string input(64, '0'), digest(32, '9');
  struct Case {
    const char* what;
    std::string input, digest, generation;
    bool reads;
  };
  // Each failing case spoils one part and leaves the other two well formed, so its refusal can be
  // laid to that part.
  const Case cases[] = {
      {"well formed", input, digest, "1", true},
      {"a later generation", input, digest, "12", true},
      {"a short SHA-256", input.substr(1), digest, "1", false},
      {"upper-case digits", std::string(64, 'A'), digest, "1", false},
      {"a long digest", input, digest + "0", "1", false},
      {"not digits", input, std::string(31, '9') + "g", "1", false},
      {"generation 0", input, digest, "0", false},
      {"a leading zero", input, digest, "01", false},
      {"a signed generation", input, digest, "+1", false},
      {"no generation", input, digest, "", false},
      {"a generation with a blank", input, digest, "1 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Fingerprint> read = FingerprintOf(c.input, c.digest, c.generation);
    ASSERT_EQ(read.has_value(), c.reads);
    if (read) {
      // The round trip holds Text() and ParseFingerprint to the same order and the same single
      // blanks.
      EXPECT_EQ(ParseFingerprint(read->Text()), read);
    }
  }
  // With two parts there is no second blank, so the parser gives up before it looks at any digits.
  EXPECT_FALSE(ParseFingerprint(input + " " + digest));
}

// The options' half of each output's digest, made by a change of the run's options.
struct Halves {
  // These are the whole digests, not their first halves. HalvesOf passes an empty values half for
  // the FITS file, and the picture's is fixed, so a difference between two results comes from the
  // options' half.
  std::string fits, png;
  bool operator==(const Halves&) const = default;
};

Halves HalvesOf(const Options& options, bool st4) {
  const std::string sha(64, '0');
  // The hash goes into the fingerprint's input and not into its digest, so any one text serves for
  // both calls. The names matter for their endings alone.
  return {OutputFingerprint(options, "x.fits", st4, sha, "").digest,
          OutputFingerprint(options, "x.png", st4, sha, "").digest};
}

TEST(Fingerprint, EachOptionShapesTheDigestOfTheOutputsItShapesAlone) {
  struct Case {
    const char* what;
    std::function<void(Options&)> change;
    bool st4;
    // false is a demand as well: the digest must then stay the same, or a rerun would make outputs
    // again that the option does not touch.
    bool fits, png;  // the output's digest changes
  };
  // The offset to UTC appears with three inputs. An ST-6 input takes it; an ST-4 input without its
  // file time has "none" in the digest before and after; with the file time the offset counts
  // again. The last four cases change options that enter neither digest.
  const Case cases[] = {
      {"--stretch auto", [](Options& o) { o.stretch = StretchMode::Auto; }, true, false, true},
      {"--stretch header", [](Options& o) { o.stretch = StretchMode::Header; }, true, false, true},
      {"--no-aspect", [](Options& o) { o.aspect = false; }, true, false, true},
      {"--depth 16", [](Options& o) { o.depth = 16; }, true, false, true},
      {"--note-encoding CP437", [](Options& o) { o.noteEncoding = NoteEncoding::Cp437; }, true,
       false, true},
      {"--utc-offset +02:00", [](Options& o) { o.meaning.utcOffsetMinutes = 120; }, false, true,
       false},
      {"--utc-offset +02:00, an ST-4 input without its file time (no date)",
       [](Options& o) { o.meaning.utcOffsetMinutes = 120; }, true, false, false},
      {"--utc-offset +02:00 with the file time of an ST-4 input",
       [](Options& o) {
         o.meaning.utcOffsetMinutes = 120;
         o.meaning.dateFromFileTime = true;
       },
       true, true, false},
      {"--utc-offset auto", [](Options& o) { o.meaning.utcOffsetFromZone = true; }, false, true,
       false},
      {"--date-from-file-time, ST-4", [](Options& o) { o.meaning.dateFromFileTime = true; }, true,
       true, false},
      {"--date-from-file-time, ST-6 (no file time)",
       [](Options& o) { o.meaning.dateFromFileTime = true; }, false, false, false},
      {"--imagetyp dark",
       [](Options& o) {
         o.meaning.imageType = "DARK";
         o.meaning.imageTypeSource = TypeSource::Given;
       },
       true, true, false},
      {"--object 'M 51'", [](Options& o) { o.meaning.object = "M 51"; }, true, true, false},
      {"--png-compression small", [](Options& o) { o.pngCompression = PngCompression::Small; },
       true, false, false},
      {"--force", [](Options& o) { o.force = true; }, true, false, false},
      {"-o", [](Options& o) { o.outputDir = "elsewhere"; }, true, false, false},
      {"--st6", [](Options& o) { o.st6 = true; }, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options changed;
    c.change(changed);
    // Both sides use the case's own st4, because that flag decides by itself which options count;
    // comparing across it would mix two causes.
    const Halves before = HalvesOf(Options(), c.st4), after = HalvesOf(changed, c.st4);
    EXPECT_EQ(before.fits != after.fits, c.fits);
    EXPECT_EQ(before.png != after.png, c.png);
  }
  // Options that a 16-bit picture does not take leave it as it is; a type given and the same
  // type from a folder's name differ (the card's comment says where it came from).
  Options words;
  // Both sides have depth 16, so aspect is the one difference. The same change at depth 8, the
  // --no-aspect case above, does alter the picture's digest.
  words.depth = 16;
  Options flatWords = words;
  flatWords.aspect = false;
  EXPECT_EQ(HalvesOf(words, true), HalvesOf(flatWords, true));
  Options given, folder;
  given.meaning.imageType = folder.meaning.imageType = "DARK";
  // given keeps the default source, so the two differ in the imagetyp-source field alone.
  folder.meaning.imageTypeSource = TypeSource::Folder;
  EXPECT_NE(HalvesOf(given, true).fits, HalvesOf(folder, true).fits);
  Options start;
  start.meaning.dateFromFileTime = true;
  // The copy is taken before the mark is set, so end keeps the default and the two differ in
  // nothing but which end of the exposure the file time marks.
  Options end = start;
  start.meaning.fileTimeMarksStart = true;
  EXPECT_NE(HalvesOf(start, true).fits, HalvesOf(end, true).fits);
}

TEST(Fingerprint, TheValuesHalfCoversTheValuesSettledForTheInputAlone) {
  ImageMeaning local;
  local.dates.dateLoc = "1997-07-04T21:30:00";
  local.dates.locComment = "Local time";
  // Each call starts from a fresh copy of local, so the changes do not build up and each result
  // differs from the first by one value.
  const auto changed = [&](const std::function<void(ImageMeaning&)>& change) {
    ImageMeaning m = local;
    change(m);
    return FitsValuesHalf(m);
  };
  const std::string settled[] = {
      FitsValuesHalf(local),
      changed([](ImageMeaning& m) { m.dates.dateLoc = "1997-07-04T22:30:00"; }),
      changed([](ImageMeaning& m) { m.dates.dateObs = "1997-07-04T19:30:00"; }),
      changed([](ImageMeaning& m) { m.dates.dateEnd = "1997-07-04T19:30:30"; }),
      changed([](ImageMeaning& m) { m.dates.locComment = "Local time, Europe/Berlin"; }),
      changed([](ImageMeaning& m) { m.imageType = "DARK"; }),
      changed([](ImageMeaning& m) { m.object = "M 51"; }),
  };
  // Every pair is compared, 21 for the seven digests, and not just each with the first: two fields
  // confused with each other could both differ from local and still be equal.
  for (std::size_t k = 0; k < std::size(settled); ++k)
    for (std::size_t j = 0; j < k; ++j) EXPECT_NE(settled[j], settled[k]) << j << " and " << k;
  // What the input's bytes give alone does not count here: the SHA-256 covers it.
  EXPECT_EQ(changed([](ImageMeaning& m) { m.exposure = 3000; }), FitsValuesHalf(local));
  // A note changes the digest only through the values settled from it, such as the object; here
  // object stays as it was, so the half must not move.
  EXPECT_EQ(changed([](ImageMeaning& m) { m.note = "a note"; }), FitsValuesHalf(local));
  // Only a file time or the zone's rules settle a date otherwise than the bytes and the options.
  MeaningOptions utc, fileTime, zone;
  utc.utcOffsetMinutes = 120;
  fileTime.dateFromFileTime = true;
  zone.utcOffsetFromZone = true;
  // The second argument says whether the input is an ST-4 file. A file time asked for has no
  // effect on other inputs, which is why the same options give true for false and false for true
  // below, while the zone's rules count for an ST-6 input too.
  EXPECT_TRUE(FitsValuesFollowFromOptions(utc, true));
  EXPECT_TRUE(FitsValuesFollowFromOptions(fileTime, false));
  EXPECT_FALSE(FitsValuesFollowFromOptions(fileTime, true));
  EXPECT_FALSE(FitsValuesFollowFromOptions(zone, false));
}

}  // namespace
}  // namespace pelkar::exporter
