// The outputs read back: a FITS header that MakeFits wrote gives the facts it was made of
// (long notes over several cards, escapes, apostrophes), and a PNG its size and texts; both give
// the fingerprint they were written with, from their first bytes.
#include "export/formats/output_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/formats/fits_export.h"
#include "export/formats/png_export.h"

namespace pelkar::exporter {
namespace {

// Builds a 5 by 3 image in memory: a header padded with zero bytes to 2048, then 15 pixels of two
// bytes, all zero. The given lines must leave room for End within the 2048 bytes.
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

// Built from pointer and length, so the zero bytes in both formats don't end the string early.
std::string Text(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Texts of 64 and 32 characters and a number, all different, so that mixed-up parts would show in
// a comparison.
const Fingerprint Sample{std::string(64, 'a'), "0123456789abcdef" + std::string(16, 'f'), 1};

TEST(OutputFacts, AFingerprintWrittenInTheFirstBlockAndTheFirstTextsReadsBack) {
  const St6Image image = Image({"Note = M 51", "Background = 10", "Range = 100"});
  for (const bool with : {true, false}) {
    SCOPED_TRACE(with ? "with a fingerprint" : "without");
    FitsInfo info{"M51.ST6", "pelkar-export 1.3", {}, {}};
    if (with) info.fingerprint = Sample;
    Expected<std::vector<unsigned char>> fits = MakeFits(image, info);
    ASSERT_TRUE(fits) << fits.reason();
    // Just the first 36 cards, to prove that the fingerprint doesn't need the rest of the header.
    const std::string head = Text(*fits).substr(0, 2880);
    EXPECT_EQ(ReadFitsFingerprint(head), with ? std::optional(Sample) : std::nullopt);
    EXPECT_EQ(ReadFitsFingerprint(Text(*fits)), with ? std::optional(Sample) : std::nullopt);
    // The checksum cards stay last, and the facts of the pages read as before.
    const std::string header = Text(*fits).substr(0, Text(*fits).find("END     "));
    // The header is cut right before END, so 160 characters from its end is the second to last
    // card.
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
      // The cut falls after the length of the Title chunk but before its type. The four bytes left
      // over are too few for a chunk header, so the walk ends there with the fingerprint's chunks
      // read and no IDAT seen.
      EXPECT_EQ(ReadPngFingerprint(start.substr(0, title)), Sample);
      EXPECT_FALSE(ReachesPngPixels(start.substr(0, title)));
    }
  }
}

// A card of the three missing, or one that does not read: none.
TEST(OutputFacts, AFingerprintThatDoesNotReadIsNone) {
  for (const char* keyword : {FitsInputKeyword, FitsDigestKeyword, FitsGenerationKeyword}) {
    FitsInfo info{"x.ST6", "pelkar-export 1.3", {}, {}, Sample};
    Expected<std::vector<unsigned char>> fits = MakeFits(Image({}), info);
    ASSERT_TRUE(fits);
    std::string head = Text(*fits);
    // The keyword is padded to 8 characters and followed by '=', so the search finds the card
    // itself and not the same word in some text.
    const std::size_t at = head.find((std::string(keyword) + "        ").substr(0, 8) + "=");
    ASSERT_NE(at, std::string::npos) << keyword;
    // First the keyword is spoiled, which makes the card count as missing. Then it is restored and
    // the value is spoiled instead, so each failure has a single cause.
    head[at] = 'X';
    EXPECT_FALSE(ReadFitsFingerprint(head)) << keyword;
    head[at] = keyword[0];
    // Indexes 0 to 9 hold the keyword and "= ", so 12 lies in the value field.
    head[at + 12] = '!';
    EXPECT_FALSE(ReadFitsFingerprint(head)) << keyword;
  }
}

TEST(OutputFacts, AFitsHeaderGivesBackWhatItWasMadeOf) {
  // Covers what could go wrong on the way back: apostrophes, a raw byte above 127, a second '='
  // inside the note, and a literal \x41 that must not turn into A.
  const std::string longNote =
      "M51 'Whirlpool' \x81 a long note = that runs past one card \\x41 and a second one too, "
      "ending here";
  // The fourth note fills a card exactly when the ST-4 prefix is there: 7 for "Note = ", 22 for
  // the prefix and 43 for the note make 72. The last one has its card edge among the 40 blanks, so
  // they are lost if cards are trimmed before they are joined.
  const std::string notes[] = {"M 51",
                               "S\x81"
                               "d",
                               longNote, std::string(72 - 7 - 22, 'x'),
                               "ends in blanks at a card's end" + std::string(40, ' ') + "!"};
  for (const std::string& note : notes) {
    SCOPED_TRACE(note);
    for (const bool st4 : {true, false}) {
      const St6Image image =
          Image({std::string("Note = ") + (st4 ? "Converted ST-4 Image. " : "") + note,
                 "Exposure = 24464", "Focal_length = 19.685", "X_pixel_size = 0.0138",
                 "Y_pixel_size = 0.0160", "Background = 100", "Range = 900", "Date = 03/12/94",
                 "Time = 22:10:00"});
      FitsInfo info{st4 ? "caf\xc3\xa9 \\x41.ST4" : "M51.ST6", "pelkar-export 1.3", {}, {}};
      // The object is set by choice, so OBJECT reads "M 51" whatever the note says.
      info.choices.imageType = "DARK";
      info.choices.object = "M 51";
      info.choices.dateFromFileTime = true;
      info.choices.utcOffsetMinutes = 60;
      // An exposure of 90000 hundredths is 900 s, and the file time is 3600 s into March 12, or
      // 01:00 local. One hour of offset gives 00:00 UTC, and 900 s earlier is 23:45 on March 11.
      // The other case takes 22:10 from the header, which is 21:10 UTC.
      info.input = {st4, 90000, LocalTime{1994, 3, 12, 3600}};
      Expected<std::vector<unsigned char>> fits = MakeFits(image, info);
      ASSERT_TRUE(fits) << fits.reason();
      const std::optional<FitsFacts> facts = ReadFitsFacts(Text(*fits));
      ASSERT_TRUE(facts);
      EXPECT_EQ(facts->source, info.source);
      EXPECT_EQ(facts->note, note.substr(0, note.find_last_not_of(' ') + 1));
      EXPECT_EQ(facts->object, "M 51");
      EXPECT_EQ(facts->imageType, "DARK");
      EXPECT_EQ(facts->width, 5);
      EXPECT_EQ(facts->height, 3);
      EXPECT_EQ(facts->exposure, st4 ? 90000u : 24464u);
      // The file time marks the end of the ST-4 frame's 900 s; the header's time, the start.
      EXPECT_EQ(facts->dateObs, st4 ? "1994-03-11T23:45:00" : "1994-03-12T21:10:00");
      // The choice is set in both cases but shows only for ST-4, where the date really comes from
      // the file time.
      EXPECT_EQ(facts->dateFromFileTime, st4);
      // The header's inches come back as millimetres, and below, 0.0138 mm as 13.8 um.
      EXPECT_NEAR(*facts->focalLength, 19.685 * 25.4, 1e-9);
      EXPECT_NEAR(*facts->xPixelSize, 13.8, 1e-9);
      EXPECT_EQ(facts->black, 100u);
      // White is background plus range: 100 + 900.
      EXPECT_EQ(facts->white, 1000u);
    }
  }
  // Not ours, or no END card: nothing.
  Expected<std::vector<unsigned char>> fits =
      MakeFits(Image({"Note = x"}), {"x.ST6", "other 1", {}, {}});
  ASSERT_TRUE(fits);
  EXPECT_FALSE(ReadFitsFacts(Text(*fits)));
  fits = MakeFits(Image({"Note = x"}), {"x.ST6", "pelkar-export 1.3", {}, {}});
  ASSERT_TRUE(fits);
  EXPECT_TRUE(HasEndCard(Text(*fits).substr(0, 2880)));
  // 800 bytes are ten cards, too few to reach END, although CREATOR alone would fit the program.
  EXPECT_FALSE(ReadFitsFacts(Text(*fits).substr(0, 800)));
}

TEST(OutputFacts, APngGivesItsSizeAndTexts) {
  // 21 pixels for 7 by 3; the unequal sides would show width and height swapped.
  GreyImage image{7, 3, std::vector<std::uint8_t>(21, 9)};
  for (const std::string& title : {std::string("S\xc3\xbc"
                                               "d"),
                                   std::string("plain")}) {
    Expected<std::vector<unsigned char>> png =
        MakePng(image, {0, 0, title, "caf\xc3\xa9.ST4", "pelkar-export 1.3"});
    ASSERT_TRUE(png) << png.reason();
    const std::optional<PngFacts> facts = ReadPngFacts(Text(*png));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, 7);
    EXPECT_EQ(facts->height, 3);
    EXPECT_EQ(facts->title, title);
    EXPECT_EQ(facts->source, "caf\xc3\xa9.ST4");
    EXPECT_EQ(facts->software, "pelkar-export 1.3");
    // The 24 bytes end right after the height. The walk stops at once, because IHDR's 13 data
    // bytes don't fit in the 8 that are left, yet the size can be read.
    EXPECT_EQ(ReadPngFacts(Text(*png).substr(0, 24))->width, 7);  // the size alone
  }
  // The text is longer than 24 bytes, so it is the signature that turns it down and not the
  // length.
  EXPECT_FALSE(ReadPngFacts("not a picture at all, not at all"));
}

}  // namespace
}  // namespace pelkar::exporter
