/*
 * Writes small ST-4 files to a scratch directory, reads them through the same open and read calls
 * a program would use, and checks the globals they leave behind. The cases cover pixel bytes that
 * look like control characters, files that end early, and the many shapes of the trailer. Because
 * the results are global, each test and each table row starts by putting them back to zero.
 */
#include "st4/st4_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "names/path_split.h"
#include "services/io_status.h"
#include "st4/histogram.h"
#include "testsupport/testsupport.h"

namespace st4 {
namespace {

using image::Aperture;
using image::Calib;
using image::ExpTime;
using image::FocLen;
using image::Note;
using image::Pixels;
using image::TxtFile;

using testsupport::MakeST4;
using testsupport::WriteFile;

class ST4ReaderTest : public testsupport::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // The status is global too, and StartST4 does not clear it.
    services::IoStatus = 0;
    image::StartImage();
    StartST4();
  }
  // Reads a file of these bytes as the ST-4 file.
  void Read(const std::string& bytes) {
    WriteFile(Path("IMG.ST4"), bytes);
    std::string path = testsupport::DosPath(Path("IMG.ST4"));
    names::SplitPath(path.c_str(), static_cast<int>(path.size()));
    OpenST4File();
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(services::TakeIoStatus(), 0);
    ReadST4File();
    EXPECT_EQ(TxtFile.mode, services::TextMode::Closed);
  }
  // The note carries its length in len, so the string is built from that and not from a
  // terminator.
  std::string NoteText() const { return std::string(Note.ch, Note.len); }
  // Value 1 is neither a line end nor 26, so filler bytes and special bytes stand out in the
  // counts.
  const std::string pixels = std::string(Pixels, '\x01');
};

TEST_F(ST4ReaderTest, AWholeFile) {
  Read(MakeST4(pixels, "M 51  \r\n10\r\n500\r\n80\r\n1.25\r\n\x1a"));
  EXPECT_TRUE(PixelsComplete);
  EXPECT_EQ(services::IoStatus, 0);
  EXPECT_EQ(NoteText(), "M 51");
  EXPECT_EQ(ExpTime, 10);
  EXPECT_EQ(FocLen.v, 500.0);
  EXPECT_EQ(Aperture.v, 80.0);
  EXPECT_EQ(Calib.v, 1.25);
  EXPECT_EQ(Histo[1], Pixels);
}

TEST_F(ST4ReaderTest, EveryPixelByteCountsWithItsOwnValue) {
  std::string p = pixels;
  // In text these would be a line end and the end-of-file mark; among the pixels they are plain
  // values and must not stop or shorten the pass.
  p[0] = 10;
  p[1] = 13;
  p[2] = 26;
  p[3] = 26;
  p[Pixels - 1] = 26;
  Read(MakeST4(p, "n\r\n7", 26));  // a separator of 26 is not counted either
  EXPECT_EQ(Histo[10], 1);
  EXPECT_EQ(Histo[13], 1);
  EXPECT_EQ(Histo[26], 3);
  // Five of the filler pixels were overwritten above.
  EXPECT_EQ(Histo[1], Pixels - 5);
  EXPECT_EQ(NoteText(), "n");
  EXPECT_EQ(ExpTime, 7);
}

TEST_F(ST4ReaderTest, ShortFilesAreMarkedIncompleteAndFilledWith26) {
  // The sizes are an empty file, one byte, 576 bytes and one byte short of complete. Reading past
  // the end supplies 26 for each missing byte and sets no error, so PixelsComplete is the only
  // sign of the shortage.
  for (size_t size : {size_t{0}, size_t{1}, size_t{192 * 3}, size_t{Pixels - 1}}) {
    image::StartImage();
    StartST4();
    Read(pixels.substr(0, size));
    EXPECT_FALSE(PixelsComplete) << size;
    EXPECT_EQ(Histo[26], Pixels - static_cast<int>(size));
    EXPECT_EQ(services::IoStatus, 0);
    EXPECT_EQ(Note.len, 0);
    EXPECT_EQ(ExpTime, 0);
  }
  StartST4();
  // The file stops exactly after the pixels: the pass is complete, and the missing separator and
  // trailer read as an empty note and zeros without an error.
  Read(pixels);
  EXPECT_TRUE(PixelsComplete);
  EXPECT_EQ(services::IoStatus, 0);
  EXPECT_EQ(Histo[1], Pixels);
  EXPECT_EQ(Note.len, 0);
  EXPECT_EQ(FocLen.v, 0.0);
}

// Here status is what IoStatus holds after the read: 0, or 106 when a number is malformed.
struct TrailerCase {
  const char* what;
  std::string trailer;
  std::string note;
  uint16_t expTime;
  double focLen, aperture, calib;
  uint16_t status;
};

TEST_F(ST4ReaderTest, Trailers) {
  const std::string eighty(80, 'n');
  // A malformed number also leaves those after it at 0. In the row with 31 zeros, the zeros and
  // the 5 fill the 32 characters of an integer token, so the 7 becomes the focal length. A 26 ends
  // the input, and the numbers behind it read as 0 with status 0.
  const TrailerCase cases[] = {
      {"80 characters then CR LF", eighty + "\r\n5 1 2 3", eighty, 5, 1, 2, 3, 0},
      {"a longer line goes on as numbers", eighty + "12 3 4 5", eighty, 12, 3, 4, 5, 0},
      {"a longer line of letters", eighty + "abc 3 4 5", eighty, 0, 0, 0, 0, 106},
      {"LF alone does not end the note", "a\n5\n6\r\n7 8", "a\n5\n6", 7, 8, 0, 0, 0},
      {"trailing blanks go, tabs stay", " a b \t  \r\n1", " a b \t", 1, 0, 0, 0, 0},
      {"blanks only", "    \r\n1", "", 1, 0, 0, 0, 0},
      {"26 right after the note",
       "note\x1a"
       "1 2 3 4",
       "note", 0, 0, 0, 0, 0},
      {"26 inside the trailer", "n\r\n1 2\x1a 3 4", "n", 1, 2, 0, 0, 0},
      {"one line with tabs", "n\r\n-1\t.5\t5.\t.", "n", 65535, 0.5, 5, 0, 0},
      {"exposure 65536 and 70000", "n\r\n65536", "n", 0, 0, 0, 0, 0},
      {"exposure 70000", "n\r\n70000 $10", "n", 4464, 0, 0, 0, 106},
      {"hex exposure", "n\r\n$FFFF", "n", 65535, 0, 0, 0, 0},
      {"12.5 is not an integer", "n\r\n12.5 1 2 3", "n", 0, 0, 0, 0, 106},
      {"a decimal comma", "n\r\n1 1,5 2 3", "n", 1, 0, 0, 0, 106},
      {"1E39 then 1E-40", "n\r\n1 1E-40 1E39 3", "n", 1, 0, 0, 0, 106},
      {"31 zeros, 5 and 7", "n\r\n" + std::string(31, '0') + "57", "n", 5, 7, 0, 0, 0},
      {"the last number ends the file", "n\r\n1 2 3 4.5", "n", 1, 2, 3, 4.5, 0},
  };
  for (const TrailerCase& c : cases) {
    image::StartImage();
    StartST4();
    // A row that ended with 106 would otherwise fail the check of the opening in the next one.
    services::IoStatus = 0;
    Read(MakeST4(pixels, c.trailer));
    EXPECT_EQ(NoteText(), c.note) << c.what;
    EXPECT_EQ(ExpTime, c.expTime) << c.what;
    // Exact comparison works because the expected values, such as 0.5 and 4.5, are exact in
    // binary.
    EXPECT_EQ(FocLen.v, c.focLen) << c.what;
    EXPECT_EQ(Aperture.v, c.aperture) << c.what;
    EXPECT_EQ(Calib.v, c.calib) << c.what;
    EXPECT_EQ(services::IoStatus, c.status) << c.what;
  }
}

TEST_F(ST4ReaderTest, AMissingFileLeavesTheVariableClosed) {
  std::string path = testsupport::DosPath(Path("NONE.ST4"));
  names::SplitPath(path.c_str(), static_cast<int>(path.size()));
  // ReadST4File is not called here, because the opening has failed and there is nothing to read.
  OpenST4File();
  EXPECT_EQ(services::TakeIoStatus(), services::NoSuchFile);
  EXPECT_EQ(TxtFile.mode, services::TextMode::Closed);
}

}  // namespace
}  // namespace st4
