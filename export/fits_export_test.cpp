// The FITS file, read back through CFITSIO: image layout, keywords and units, COMMENT cards.
#include "export/fits_export.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

// A view without a copy: the string has to outlive it.
std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Makes an ST-6 file from the support texts and pixels and parses it with ReadSt6, so the tests
// feed MakeFits what the reader really gives. The numbers come back in the keyword test: exposure
// 30, focal length 500, aperture 80, Background 6656, Range 3328.
St6Image Sample(const std::string& note = "M 51") {
  const std::string file = testsupport::ST6File(
      testsupport::HeaderText("30", "500.000", "80.000", "1.250", note, "6656", "3328"),
      testsupport::PatternPixels());
  Expected<St6Image> image = ReadSt6(Bytes(file));
  // EXPECT, because ASSERT returns without a value and so can't stand in a function that returns
  // one.
  EXPECT_TRUE(image) << image.reason();
  return *image;
}

// Opens FITS bytes in memory for reading.
class Reader {
 public:
  // Keeps its own copy of the bytes, since CFITSIO works on them in place and holds the addresses
  // of buffer_ and size_; that is also why a Reader can't be copied. A failed open shows only in
  // status_.
  explicit Reader(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {
    buffer_ = bytes_.data();
    size_ = bytes_.size();
    fits_open_memfile(&file_, "test.fits", READONLY, &buffer_, &size_, 0, nullptr, &status_);
  }
  ~Reader() {
    // The file closes here, before bytes_ is destroyed with the other members.
    int ignored = 0;
    if (file_ != nullptr) fits_close_file(file_, &ignored);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool Has(const char* key) {
    char card[FLEN_CARD];
    // A status of its own, so that a missing keyword doesn't turn the calls after it into no-ops.
    int status = 0;
    fits_read_card(file_, key, card, &status);
    return status == 0;
  }
  // Reads integer keywords too, as CFITSIO converts them to double. A failed read is recorded
  // under the key's name and the test goes on.
  double Real(const char* key, std::string* comment = nullptr) {
    double value = 0;
    char text[FLEN_COMMENT] = {};
    int status = 0;
    fits_read_key(file_, TDOUBLE, key, &value, text, &status);
    EXPECT_EQ(status, 0) << key;
    if (comment != nullptr) *comment = text;
    return value;
  }
  std::string Text(const char* key) {
    char value[FLEN_VALUE] = {};
    int status = 0;
    fits_read_key(file_, TSTRING, key, value, nullptr, &status);
    EXPECT_EQ(status, 0) << key;
    return value;
  }
  // Collects the records that begin with key, in file order. The match is on the prefix alone, so
  // "DATE" would also find DATE-OBS.
  std::vector<std::string> Cards(const char* key) {
    std::vector<std::string> found;
    int count = 0;
    int status = 0;
    fits_get_hdrspace(file_, &count, nullptr, &status);
    // CFITSIO numbers header records from 1.
    for (int k = 1; k <= count; ++k) {
      char card[FLEN_CARD] = {};
      fits_read_record(file_, k, card, &status);
      std::string s = card;
      // The text begins after the 8 keyword columns; a card with nothing beyond them gives an
      // empty string.
      if (s.rfind(key, 0) == 0) found.push_back(s.size() > 8 ? s.substr(8) : "");
    }
    return found;
  }
  fitsfile* file_ = nullptr;
  int status_ = 0;

 private:
  std::vector<unsigned char> bytes_;
  void* buffer_ = nullptr;
  std::size_t size_ = 0;
};

TEST(FitsExport, ImageRowsBottomUpAsUnsigned16) {
  const St6Image image = Sample();
  Expected<std::vector<unsigned char>> fits = MakeFits(image, {"M51.ST6", "pelkar-export 1.3"});
  ASSERT_TRUE(fits) << fits.reason();
  EXPECT_EQ(fits->size() % 2880, 0u);
  Reader r(*fits);
  ASSERT_EQ(r.status_, 0);
  int bitpix = 0, naxis = 0, status = 0;
  long axes[2] = {};
  fits_get_img_param(r.file_, 2, &bitpix, &naxis, axes, &status);
  EXPECT_EQ(bitpix, 16);
  EXPECT_EQ(naxis, 2);
  EXPECT_EQ(axes[0], 192);
  EXPECT_EQ(axes[1], 165);
  // These two turn the signed stored words back into unsigned ones: -32768 stands for 0 and 32767
  // for 65535.
  EXPECT_EQ(r.Real("BZERO"), 32768);
  EXPECT_EQ(r.Real("BSCALE"), 1);
  // 192 x 165 = 31680 pixels. Reading as TUSHORT applies BZERO, so the values compare directly
  // with the image's words.
  std::vector<unsigned short> pixels(31680);
  int nulls = 0;
  fits_read_img(r.file_, TUSHORT, 1, 31680, nullptr, pixels.data(), &nulls, &status);
  ASSERT_EQ(status, 0);
  // Image row 0 is expected in the last FITS row, from offset 164 x 192 = 31488. ASSERT ends the
  // test at the first wrong pixel instead of reporting thousands.
  for (std::size_t row = 0; row < 165; ++row)
    for (std::size_t col = 0; col < 192; ++col)
      ASSERT_EQ(pixels[(164 - row) * 192 + col], image.pixels[row * 192 + col])
          << row << " " << col;
}

TEST(FitsExport, KeywordsInTheirUnits) {
  Expected<std::vector<unsigned char>> fits = MakeFits(Sample(), {"M51.ST6", "pelkar-export 1.3"});
  ASSERT_TRUE(fits) << fits.reason();
  Reader r(*fits);
  std::string comment;
  EXPECT_DOUBLE_EQ(r.Real("EXPTIME", &comment), 0.30);
  EXPECT_EQ(comment, "[s] Exposure time");
  EXPECT_DOUBLE_EQ(r.Real("FOCALLEN", &comment), 12700.0);
  EXPECT_EQ(comment, "[mm] Focal length");
  // 80 square inches x 25.4 x 25.4 = 51612.8.
  EXPECT_DOUBLE_EQ(r.Real("APTAREA", &comment), 51612.8);
  EXPECT_EQ(comment, "[mm2] Aperture area");
  EXPECT_DOUBLE_EQ(r.Real("XPIXSZ", &comment), 13.8);
  EXPECT_EQ(comment, "[um] Pixel width");
  EXPECT_DOUBLE_EQ(r.Real("YPIXSZ"), 16.0);
  EXPECT_DOUBLE_EQ(r.Real("EGAIN"), 6.7);
  EXPECT_DOUBLE_EQ(r.Real("PEDESTAL"), 0);
  EXPECT_EQ(r.Real("CBLACK"), 6656);
  // Background plus Range: 6656 + 3328.
  EXPECT_EQ(r.Real("CWHITE"), 9984);
  EXPECT_EQ(r.Text("OBJECT"), "M 51");
  EXPECT_EQ(r.Text("CREATOR"), "pelkar-export 1.3");
  // DATE is the time of the run, so only its length can be tested.
  EXPECT_EQ(r.Text("DATE").size(), 19u);  // yyyy-mm-ddThh:mm:ss
  // MakeFits writes no card for these when the header lacks the value or holds its placeholder:
  // 01/01/80 at 00:00:00, -99.99, or "?".
  EXPECT_FALSE(r.Has("DATE-OBS"));
  EXPECT_FALSE(r.Has("CCD-TEMP"));
  EXPECT_FALSE(r.Has("OBSERVER"));
  const std::vector<std::string> history = r.Cards("HISTORY");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], "Exported from the ST-6 file M51.ST6");
  // After CFITSIO's own two COMMENT cards: the title, then the 25 lines.
  const std::vector<std::string> comments = r.Cards("COMMENT");
  ASSERT_EQ(comments.size(), 28u);
  EXPECT_EQ(comments[2], "The ST-6 header, line by line (72 characters a card):");
  EXPECT_EQ(comments[3], "ST-6 Image");
  EXPECT_EQ(comments[10], "Note = Converted ST-4 Image. M 51");
  EXPECT_EQ(comments[27], "End");
}

TEST(FitsExport, EmptyNoteGivesNoObjectAndLongNoteContinues) {
  Expected<std::vector<unsigned char>> none = MakeFits(Sample(""), {"a", "b"});
  ASSERT_TRUE(none) << none.reason();
  EXPECT_FALSE(Reader(*none).Has("OBJECT"));
  // 80 characters are more than the 68 one card can hold, so this takes the CONTINUE path in
  // WriteText.
  const std::string note(80, 'n');
  Expected<std::vector<unsigned char>> longNote = MakeFits(Sample(note), {"a", "b"});
  ASSERT_TRUE(longNote) << longNote.reason();
  Reader r(*longNote);
  // CFITSIO allocates the joined string, and fits_free_memory has to release it.
  char* value = nullptr;
  int status = 0;
  fits_read_key_longstr(r.file_, "OBJECT", &value, nullptr, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(std::string(value), note);
  fits_free_memory(value, &status);
}

TEST(FitsExport, RealDateTemperatureAndObserverAreKept) {
  const std::string file =
      "ST-6 Image\n\rHeight = 1\n\rWidth = 1\n\rDate = 12/31/99\n\rTime = 23:59:58\n\r"
      "Temperature = -20.50\n\rObserver = Jane\n\rEnd\n\r\x1a";
  std::string whole = file;
  // 2048 header bytes and one two-byte pixel; the zeros fill the header's rest and the pixel.
  whole.resize(2050, '\0');
  Expected<St6Image> image = ReadSt6(Bytes(whole));
  ASSERT_TRUE(image) << image.reason();
  EXPECT_EQ(ObservationDate(image->header), "1999-12-31T23:59:58");
  Expected<std::vector<unsigned char>> fits = MakeFits(*image, {"a", "b"});
  ASSERT_TRUE(fits) << fits.reason();
  Reader r(*fits);
  EXPECT_EQ(r.Text("DATE-OBS"), "1999-12-31T23:59:58");
  EXPECT_EQ(r.Real("CCD-TEMP"), -20.5);
  EXPECT_EQ(r.Text("OBSERVER"), "Jane");
  // The header has no exposure and no Background, and a value that isn't there gives no keyword.
  EXPECT_FALSE(r.Has("EXPTIME"));
  EXPECT_FALSE(r.Has("CBLACK"));
}

TEST(FitsExport, ObservationDates) {
  St6Header h;
  EXPECT_EQ(ObservationDate(h), "");
  h.date = "01/01/80";
  h.time = "00:00:00";
  EXPECT_EQ(ObservationDate(h), "");
  h.time = "12:00:00";
  // The same date with another time is no longer the placeholder.
  EXPECT_EQ(ObservationDate(h), "1980-01-01T12:00:00");
  h.date = "02/29/04";
  h.time = "25:00:00";
  // Hour 25 is out of range, so the clock is dropped and the date stays.
  EXPECT_EQ(ObservationDate(h), "2004-02-29");
  // Month 13, month 0, fields of one digit, wrong separators and day 32: each empties the whole
  // result, whatever the time is.
  for (const char* bad : {"13/01/80", "00/01/80", "1/1/80", "01-01-80", "01/32/80"}) {
    h.date = bad;
    EXPECT_EQ(ObservationDate(h), "") << bad;
  }
}

TEST(FitsExport, CommentCardsKeepEveryByte) {
  EXPECT_EQ(CommentCards(""), std::vector<std::string>{""});
  EXPECT_EQ(CommentCards("a\tb"), std::vector<std::string>{"a\\x09b"});
  // 29 + 80 = 109 characters, cut into cards of 72 and 37; joined, they give the line back.
  const std::string line = "Note = Converted ST-4 Image. " + std::string(80, 'x');
  const std::vector<std::string> cards = CommentCards(line);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].size(), 72u);
  EXPECT_EQ(cards[0] + cards[1], line);
}

}  // namespace
}  // namespace pelkar::exporter
