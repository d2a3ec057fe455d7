// What a header means with the run's choices: the trailer's exposure, the file time, the
// object, the image type, the scale; and the characters of a note.
#include "export/header/meaning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/common/text.h"
#include "export/header/note_text.h"

namespace pelkar::exporter {
namespace {

// Builds a header around the given lines and sends it through ReadSt6Header, so the tests start
// from what the reader makes of a text and not from a struct filled by hand.
St6Header Header(const std::vector<std::string>& lines) {
  std::string file = "ST-6 Image\n\rHeight = 1\n\rWidth = 1\n\r";
  for (const std::string& line : lines) file += line + "\n\r";
  file += "End\n\r\x1a";
  // Pads with zero bytes to 2048; a longer text would be cut here, so the lines of a case must
  // stay short.
  file.resize(2048, '\0');
  Expected<St6Header> header =
      ReadSt6Header({reinterpret_cast<const unsigned char*>(file.data()), file.size()});
  // EXPECT and not ASSERT, because ASSERT_* returns without a value and works only in a void
  // function.
  EXPECT_TRUE(header) << header.reason();
  return *header;
}

TEST(Meaning, TheTrailersExposure) {
  const St6Header converted = Header({"Exposure = 24464", "Note = Converted ST-4 Image. M51   "});
  const struct {
    std::optional<std::int32_t> trailer;
    std::optional<std::uint32_t> exposure;
    const char* note;  // empty: none
    bool dateFromFileTime;
  } cases[] = {
      {std::nullopt, 24464, "", false},
      {24464, 24464, "", false},
      {65535, 65535, "", false},
      {90000, 90000, "", false},  // told once a run (run_notes::LongExposure)
      {-5, std::nullopt,
       "the trailer's exposure -0.05 s is negative: no EXPTIME written (the ST-6 header holds "
       "65531, its 16 bits)",
       false},
      {-5, std::nullopt,
       "the trailer's exposure -0.05 s is negative: no EXPTIME written (the ST-6 header holds "
       "65531, its 16 bits); the file time dates its end alone (DATE-END)",
       true},
  };
  for (const auto& c : cases) {
    MeaningOptions options;
    options.utcOffsetMinutes = 0;
    options.dateFromFileTime = c.dateFromFileTime;
    const ImageMeaning m =
        Meaning(converted, options, {true, c.trailer, LocalTime{1994, 3, 12, 3600}});
    EXPECT_EQ(m.exposure, c.exposure);
    EXPECT_EQ(m.exposureFromTrailer, c.exposure && *c.exposure > 65535);
    EXPECT_EQ(m.runNotes, c.exposure && *c.exposure > 65535 ? run_notes::LongExposure : 0u);
    EXPECT_EQ(m.notes, std::string(c.note).empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{c.note});
  }
  // An ST-6 input has no trailer: its header's field is the exposure.
  EXPECT_EQ(Meaning(converted, {}, {false, 90000, std::nullopt}).exposure, 24464u);
}

TEST(Meaning, DatesFromTheFileTimeForST4InputsAlone) {
  const St6Header converted = Header({"Note = Converted ST-4 Image. x", "Date = 01/01/80"});
  const St6Header camera = Header({"Note = x", "Date = 03/12/94", "Time = 22:10:00"});
  const LocalTime local{1994, 3, 1, 1 * 3600 + 30 * 60};
  MeaningOptions options;
  options.dateFromFileTime = true;
  ImageMeaning m = Meaning(converted, options, {true, std::nullopt, local});
  EXPECT_EQ(m.dates.dateLoc, "1994-03-01T01:30:00");
  EXPECT_TRUE(m.dates.fromFileTime);
  options.utcOffsetMinutes = 120;  // UTC = local - 2 h: back over the month's end
  m = Meaning(converted, options, {true, std::nullopt, local});
  EXPECT_EQ(m.dates.dateEnd, "1994-02-28T23:30:00");  // no exposure: the file time's end alone
  EXPECT_EQ(m.dates.dateObs, "");
  EXPECT_EQ(m.dates.dateLoc, "");
  // With the trailer's 300 s, the file time is the end and DATE-OBS the start; or, as told,
  // the start.
  m = Meaning(converted, options, {true, 30000, local});
  EXPECT_EQ(m.dates.dateObs, "1994-02-28T23:25:00");
  EXPECT_EQ(m.dates.dateEnd, "1994-02-28T23:30:00");
  options.fileTimeMarksStart = true;
  m = Meaning(converted, options, {true, 30000, local});
  EXPECT_EQ(m.dates.dateObs, "1994-02-28T23:30:00");
  EXPECT_EQ(m.dates.dateEnd, "1994-02-28T23:35:00");
  options.fileTimeMarksStart = false;
  // Not asked, or an ST-6 input: the header's own dates.
  EXPECT_EQ(Meaning(converted, {120, false, "", {}}, {true, std::nullopt, local}).dates.dateObs,
            "");
  m = Meaning(camera, options, {false, std::nullopt, local});
  EXPECT_EQ(m.dates.dateObs, "1994-03-12T20:10:00");
  EXPECT_FALSE(m.dates.fromFileTime);
}

TEST(Meaning, ObjectNoteTypeAndScale) {
  const St6Header h =
      Header({"Note = Converted ST-4 Image. M51 Whirlpool  ", "Focal_length = 19.685",
              "X_pixel_size = 0.0138", "Y_pixel_size = 0.0160"});
  ImageMeaning m = Meaning(h, {}, {});
  EXPECT_EQ(m.object, "M 51");  // the designation the note begins with
  EXPECT_FALSE(m.objectGiven);
  EXPECT_EQ(m.note, "M51 Whirlpool");
  EXPECT_EQ(m.imageType, "");
  EXPECT_EQ(
      Meaning(Header({"Note = Converted ST-4 Image. Dunkelbild 300s, Deckel zu"}), {}, {}).object,
      "");
  MeaningOptions options;
  options.object = "M 51";
  options.imageType = "LIGHT";
  m = Meaning(h, options, {});
  EXPECT_EQ(m.object, "M 51");
  EXPECT_TRUE(m.objectGiven);
  EXPECT_EQ(m.note, "M51 Whirlpool");
  EXPECT_EQ(m.imageType, "LIGHT");
  EXPECT_NEAR(*ImageScale(m.xPixelSize, m.focalLength), 5.6928, 1e-3);
  EXPECT_NEAR(*ImageScale(m.yPixelSize, m.focalLength), 6.6004, 1e-3);
  EXPECT_FALSE(ImageScale(13.8, 0.0));
  EXPECT_FALSE(ImageScale(std::nullopt, 500.0));
  const std::pair<const char*, const char*> types[] = {
      {"light", "LIGHT"}, {"DARK", "DARK"}, {"Flat", "FLAT"}, {"bias", "BIAS"}};
  for (const auto& [given, written] : types) EXPECT_EQ(ParseImageType(given), written);
  EXPECT_FALSE(ParseImageType("science"));
  EXPECT_FALSE(ParseImageType(""));
}

// --imagetyp auto: the type the folders give, else LIGHT, told once a run.
TEST(Meaning, TypesFromFolders) {
  const St6Header h = Header({"Note = Converted ST-4 Image. dark"});
  const struct {
    std::optional<std::string> folderType;
    const char* type;
    TypeSource source;
    std::uint32_t runNotes;
  } cases[] = {
      {"DARK", "DARK", TypeSource::Folder, 0},
      {std::nullopt, "LIGHT", TypeSource::NoTypeWord, run_notes::NoTypeWord},
  };
  for (const auto& c : cases) {
    MeaningOptions options;
    options.imageTypeFromFolders = true;
    SettleImageType(options, c.folderType);
    const ImageMeaning m = Meaning(h, options, {});
    EXPECT_EQ(m.imageType, c.type);
    EXPECT_EQ(m.imageTypeSource, c.source);
    EXPECT_EQ(m.runNotes, c.runNotes);
  }
  // A type given stays, whatever the folders say.
  MeaningOptions given;
  given.imageType = "FLAT";
  SettleImageType(given, "DARK");
  EXPECT_EQ(Meaning(h, given, {}).imageType, "FLAT");
}

// The values settled for an input, as one text that no other values give.
TEST(Meaning, SettledValues) {
  const St6Header h =
      Header({"Note = NGC 5194", "Date = 07/04/97", "Time = 21:30:00", "Exposure = 3000"});
  MeaningOptions options;
  options.utcOffsetMinutes = -300;
  options.imageType = "LIGHT";
  const SettledValues settled = Settled(Meaning(h, options, {}));
  EXPECT_EQ(settled.Text(),
            "DATE-OBS=19:1997-07-05T02:30:00\nDATE-END=19:1997-07-05T02:30:30\nDATE-LOC=0:\n"
            "IMAGETYP=5:LIGHT\nOBJECT=8:NGC 5194\n");
  SettledValues shifted = settled;
  shifted.dateLoc = "\nIMAGETYP=5:LIGHT";
  shifted.imageType.clear();
  EXPECT_NE(shifted.Text(), settled.Text());
}

TEST(NoteText, CharactersOfEachEncoding) {
  const struct {
    std::string bytes;
    NoteEncoding encoding;
    std::string characters;
  } cases[] = {
      {"S\x81"
       "d",
       NoteEncoding::Auto,
       "S\xc3\xbc"
       "d"},  // DOS: code page 437
      {"S\xc3\xbc"
       "d",
       NoteEncoding::Auto,
       "S\xc3\xbc"
       "d"},  // valid UTF-8 stays
      {"\x82t\xe9 \xf8 \xe1", NoteEncoding::Auto, "\xc3\xa9t\xce\x98 \xc2\xb0 \xc3\x9f"},
      {"S\xc3\xbc"
       "d",
       NoteEncoding::Cp437,
       "S\xe2\x94\x9c\xe2\x95\x9d"
       "d"},
      {"S\xfc"
       "d",
       NoteEncoding::Latin1,
       "S\xc3\xbc"
       "d"},
      {"S\xfc"
       "d",
       NoteEncoding::Utf8,
       "S\xef\xbf\xbd"
       "d"},                                          // no UTF-8: U+FFFD
      {"tab\tend", NoteEncoding::Cp437, "tab\tend"},  // below 128: as it is
  };
  for (const auto& c : cases)
    EXPECT_EQ(NoteCharacters(c.bytes, c.encoding), c.characters) << c.bytes;
  EXPECT_EQ(ParseNoteEncoding("UTF-8"), NoteEncoding::Utf8);
  EXPECT_EQ(ParseNoteEncoding("cp437"), NoteEncoding::Cp437);
  EXPECT_EQ(ParseNoteEncoding("Latin-1"), NoteEncoding::Latin1);
  EXPECT_FALSE(ParseNoteEncoding("ascii"));
}

TEST(Text, PrintableReadsBackToTheBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"S\x81"
       "d",
       "S\\x81d"},
      {"C:\\CCD\\M51", "C:\\CCD\\M51"},  // a plain backslash stays readable
      {"a\\x41", "a\\x5cx41"},           // one that would read as an escape does not
      {std::string("nul\0", 4), "nul\\x00"},
      {"\\x", "\\x"},
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(Printable(bytes), shown);
    EXPECT_EQ(Unescaped(Printable(bytes)), bytes);
  }
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  every += "\\x4g\\xff\\\\x00";
  EXPECT_EQ(Unescaped(Printable(every)), every);
}

}  // namespace
}  // namespace pelkar::exporter
