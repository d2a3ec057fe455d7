// The fingerprint: written into the FITS header's first block and the PNG picture's first
// texts and read back from them; what does not read is none; each option shapes the digest of
// the outputs it shapes and no other.
#include "export/formats/fingerprint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "export/formats/exporter.h"
#include "export/formats/fits_export.h"
#include "export/formats/output_facts.h"
#include "export/formats/png_export.h"

namespace pelkar::exporter {
namespace {

const Fingerprint Sample{std::string(64, 'a'), "0123456789abcdef" + std::string(16, 'f'), 1};

St6Image Image(const std::vector<std::string>& lines) {
  std::string file = "ST-6 Image\n\rHeight = 3\n\rWidth = 5\n\r";
  for (const std::string& line : lines) file += line + "\n\r";
  file += "End\n\r\x1a";
  file.resize(2048 + 2 * 15, '\0');
  Expected<St6Image> image =
      ReadSt6({reinterpret_cast<const unsigned char*>(file.data()), file.size()});
  EXPECT_TRUE(image) << image.reason();
  return *image;
}

std::string Text(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(Fingerprint, WrittenInTheFirstBlockAndTheFirstTextsAndReadBack) {
  const St6Image image = Image({"Note = M 51", "Background = 10", "Range = 100"});
  for (const bool with : {true, false}) {
    SCOPED_TRACE(with ? "with a fingerprint" : "without");
    FitsInfo info{"M51.ST6", "pelkar-export 1.3", {}, {}};
    if (with) info.fingerprint = Sample;
    Expected<std::vector<unsigned char>> fits = MakeFits(image, info);
    ASSERT_TRUE(fits) << fits.reason();
    const std::string head = Text(*fits).substr(0, 2880);
    EXPECT_EQ(ReadFitsFingerprint(head), with ? std::optional(Sample) : std::nullopt);
    EXPECT_EQ(ReadFitsFingerprint(Text(*fits)), with ? std::optional(Sample) : std::nullopt);
    // The checksum cards stay last, and the facts of the pages read as before.
    const std::string header = Text(*fits).substr(0, Text(*fits).find("END     "));
    EXPECT_EQ(header.substr(header.size() - 160, 8), "CHECKSUM");
    ASSERT_TRUE(ReadFitsFacts(Text(*fits)));
    EXPECT_EQ(ReadFitsFacts(Text(*fits))->object, "M 51");

    PngInfo picture{0, 0, "M 51", "M51.ST6", "pelkar-export 1.3"};
    if (with) picture.fingerprint = Sample;
    Expected<std::vector<unsigned char>> png = MakePng(GreyImage{2, 1, {0, 255}}, picture);
    ASSERT_TRUE(png) << png.reason();
    const std::string start = Text(*png);
    EXPECT_EQ(ReadPngFingerprint(start), with ? std::optional(Sample) : std::nullopt);
    EXPECT_TRUE(ReachesPngPixels(start));
    EXPECT_EQ(ReadPngFacts(start)->title, "M 51");
    if (with) {
      // The fingerprint's texts come first, so the first bytes tell it.
      const std::size_t title = start.find("tEXtTitle");
      ASSERT_NE(title, std::string::npos);
      EXPECT_EQ(ReadPngFingerprint(start.substr(0, title)), Sample);
      EXPECT_FALSE(ReachesPngPixels(start.substr(0, title)));
    }
  }
}

TEST(Fingerprint, PartsThatDoNotReadMakeNone) {
  const std::string input(64, '0'), digest(32, '9');
  struct Case {
    const char* what;
    std::string input, digest, generation;
    bool reads;
  };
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
      EXPECT_EQ(ParseFingerprint(read->Text()), read);
    }
  }
  EXPECT_FALSE(ParseFingerprint(input + " " + digest));
  // A card or a text chunk of the three missing, or one that does not read: none.
  for (const char* keyword : {FitsInputKeyword, FitsDigestKeyword, FitsGenerationKeyword}) {
    FitsInfo info{"x.ST6", "pelkar-export 1.3", {}, {}, Sample};
    Expected<std::vector<unsigned char>> fits = MakeFits(Image({}), info);
    ASSERT_TRUE(fits);
    std::string head = Text(*fits);
    const std::size_t at = head.find((std::string(keyword) + "        ").substr(0, 8) + "=");
    ASSERT_NE(at, std::string::npos) << keyword;
    head[at] = 'X';
    EXPECT_FALSE(ReadFitsFingerprint(head)) << keyword;
    head[at] = keyword[0];
    head[at + 12] = '!';
    EXPECT_FALSE(ReadFitsFingerprint(head)) << keyword;
  }
}

// The options' half of each output's digest, made by a change of the run's options.
struct Halves {
  std::string fits, png;
  bool operator==(const Halves&) const = default;
};

Halves HalvesOf(const Options& options, bool st4) {
  const std::string sha(64, '0');
  return {OutputFingerprint(options, "x.fits", st4, sha, "").digest,
          OutputFingerprint(options, "x.png", st4, sha, "").digest};
}

TEST(Fingerprint, EachOptionShapesTheDigestOfTheOutputsItShapesAlone) {
  struct Case {
    const char* what;
    std::function<void(Options&)> change;
    bool st4;
    bool fits, png;  // the output's digest changes
  };
  const Case cases[] = {
      {"--stretch auto", [](Options& o) { o.stretch = StretchMode::Auto; }, true, false, true},
      {"--stretch header", [](Options& o) { o.stretch = StretchMode::Header; }, true, false, true},
      {"--no-aspect", [](Options& o) { o.aspect = false; }, true, false, true},
      {"--depth 16", [](Options& o) { o.depth = 16; }, true, false, true},
      {"--note-encoding CP437", [](Options& o) { o.noteEncoding = NoteEncoding::Cp437; }, true,
       false, true},
      {"--utc-offset +02:00", [](Options& o) { o.meaning.utcOffsetMinutes = 120; }, true, true,
       false},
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
    const Halves before = HalvesOf(Options(), c.st4), after = HalvesOf(changed, c.st4);
    EXPECT_EQ(before.fits != after.fits, c.fits);
    EXPECT_EQ(before.png != after.png, c.png);
  }
  // Options that a 16-bit picture does not take leave it as it is; a type given and the same
  // type from a folder's name differ (the card's comment says where it came from).
  Options words;
  words.depth = 16;
  Options flatWords = words;
  flatWords.aspect = false;
  EXPECT_EQ(HalvesOf(words, true), HalvesOf(flatWords, true));
  Options given, folder;
  given.meaning.imageType = folder.meaning.imageType = "DARK";
  folder.meaning.imageTypeSource = TypeSource::Folder;
  EXPECT_NE(HalvesOf(given, true).fits, HalvesOf(folder, true).fits);
  Options start;
  start.meaning.dateFromFileTime = true;
  Options end = start;
  start.meaning.fileTimeMarksStart = true;
  EXPECT_NE(HalvesOf(start, true).fits, HalvesOf(end, true).fits);
}

TEST(Fingerprint, TheValuesHalfFollowsTheSettledDates) {
  const St6Header dated = Image({"Date = 07/04/97", "Time = 21:30:00", "Exposure = 3000"}).header;
  MeaningOptions utc;
  utc.utcOffsetMinutes = 120;
  MeaningOptions other = utc;
  other.utcOffsetMinutes = 60;
  const std::string local = FitsValuesHalf(Meaning(dated, {}, {}));
  EXPECT_NE(FitsValuesHalf(Meaning(dated, utc, {})), local);
  EXPECT_NE(FitsValuesHalf(Meaning(dated, utc, {})), FitsValuesHalf(Meaning(dated, other, {})));
  EXPECT_EQ(FitsValuesHalf(Meaning(dated, utc, {})), FitsValuesHalf(Meaning(dated, utc, {})));
  // Only a file time or the zone's rules settle a date otherwise than the bytes and the options.
  MeaningOptions fileTime;
  fileTime.dateFromFileTime = true;
  MeaningOptions zone;
  zone.utcOffsetFromZone = true;
  EXPECT_TRUE(FitsValuesFollowFromOptions(utc, true));
  EXPECT_TRUE(FitsValuesFollowFromOptions(fileTime, false));
  EXPECT_FALSE(FitsValuesFollowFromOptions(fileTime, true));
  EXPECT_FALSE(FitsValuesFollowFromOptions(zone, false));
}

}  // namespace
}  // namespace pelkar::exporter
