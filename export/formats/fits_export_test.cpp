// The FITS file, read back through CFITSIO: image layout, keywords and units, COMMENT cards.
#include "export/formats/fits_export.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

// The span only views the string's storage, so the string must outlive every use of it; the
// callers keep their file text in a local until ReadSt6 has returned.
std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Without an argument the UTC offset stays unset, the case in which a header's date goes to
// DATE-LOC; with one, the same date becomes DATE-OBS.
FitsInfo Info(std::optional<int> utcOffsetMinutes = std::nullopt) {
  // The fingerprint is left out, so no fingerprint cards are written. Tests that address COMMENT
  // cards by index depend on that, since its COMMENT card would come before the header's lines.
  FitsInfo info{"M51.ST6", "pelkar-export 1.3", {}, {}};
  info.choices.utcOffsetMinutes = utcOffsetMinutes;
  return info;
}

// An ST-6 file of one pixel with these header lines.
St6Image Camera(const std::vector<std::string>& lines) {
  std::string file = "ST-6 Image\n\rHeight = 1\n\rWidth = 1\n\r";
  for (const std::string& line : lines) file += line + "\n\r";
  file += "End\n\r\x1a";
  // Everything after the end mark is zero bytes, so the one pixel reads as 0 and only the header
  // lines matter to the tests that use this image.
  file.resize(2050, '\0');
  Expected<St6Image> image = ReadSt6(Bytes(file));
  EXPECT_TRUE(image) << image.reason();
  return *image;
}

// Gives the image with the converter's Note, which takes the ST-4 path of the export (INSTRUME is
// ST-4, the fixed texts are left out), while Camera gives one that takes the ST-6 path. The note
// passed in follows the converter's own words in the header line.
St6Image Sample(const std::string& note = "M 51") {
  const std::string file = testsupport::ST6File(
      testsupport::HeaderText("30", "500.000", "80.000", "1.250", note, "6656", "3328"),
      testsupport::PatternPixels());
  Expected<St6Image> image = ReadSt6(Bytes(file));
  EXPECT_TRUE(image) << image.reason();
  return *image;
}

// Opens FITS bytes in memory for reading.
class Reader {
 public:
  // CFITSIO works directly on the bytes owned here. The file is read-only and gets no realloc
  // function, so the memory neither grows nor moves. A failed open is kept in status_, which tests
  // check before they trust what they read.
  explicit Reader(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {
    buffer_ = bytes_.data();
    size_ = bytes_.size();
    fits_open_memfile(&file_, "test.fits", READONLY, &buffer_, &size_, 0, nullptr, &status_);
  }
  // The file is closed in the destructor's body, before the members go, because CFITSIO still
  // refers to bytes_, buffer_ and size_ until then.
  ~Reader() {
    int ignored = 0;
    if (file_ != nullptr) fits_close_file(file_, &ignored);
  }
  // CFITSIO was given the addresses of buffer_ and size_, so a copy would share a file handle tied
  // to the first object and close it twice.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // The status is local, so an absent key gives false and does not carry over into later calls: a
  // CFITSIO routine that is entered with an error status does nothing.
  bool Has(const char* key) {
    char card[FLEN_CARD];
    int status = 0;
    fits_read_card(file_, key, card, &status);
    return status == 0;
  }
  // Reading as TDOUBLE converts integer cards too, so NAXIS2 or CBLACK can be read here as well as
  // EXPTIME. An absent key fails the test and returns 0.
  double Real(const char* key, std::string* comment = nullptr) {
    double value = 0;
    char text[FLEN_COMMENT] = {};
    int status = 0;
    fits_read_key(file_, TDOUBLE, key, &value, text, &status);
    EXPECT_EQ(status, 0) << key;
    if (comment != nullptr) *comment = text;
    return value;
  }
  // CFITSIO undoes the doubling of apostrophes and drops trailing blanks, so the result compares
  // directly with what CardText returns.
  std::string Text(const char* key) {
    char value[FLEN_VALUE] = {};
    int status = 0;
    fits_read_key(file_, TSTRING, key, value, nullptr, &status);
    EXPECT_EQ(status, 0) << key;
    return value;
  }
  // Returns the texts in header order, which the tests that index into them rely on. The match is
  // on the start of the card, so a short key would also find longer keywords that begin with it.
  std::vector<std::string> Cards(const char* key) {
    std::vector<std::string> found;
    int count = 0;
    int status = 0;
    fits_get_hdrspace(file_, &count, nullptr, &status);
    // CFITSIO numbers header records from 1, and the count leaves out END.
    for (int k = 1; k <= count; ++k) {
      char card[FLEN_CARD] = {};
      fits_read_record(file_, k, card, &status);
      std::string s = card;
      // The keyword takes the first 8 columns. CFITSIO drops a card's trailing blanks, so a card
      // with no text can be shorter than that and gives an empty string.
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
  Expected<std::vector<unsigned char>> fits = MakeFits(image, Info());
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
  // These two cards are what makes the signed 16-bit words stand for 0 to 65535; CFITSIO applies
  // them when it reads the pixels as TUSHORT below.
  EXPECT_EQ(r.Real("BZERO"), 32768);
  EXPECT_EQ(r.Real("BSCALE"), 1);
  std::vector<unsigned short> pixels(31680);
  int nulls = 0;
  fits_read_img(r.file_, TUSHORT, 1, 31680, nullptr, pixels.data(), &nulls, &status);
  ASSERT_EQ(status, 0);
  // Rows are mirrored but columns are not: image row 0 is expected from index 164 * 192 = 31488,
  // the last row of the FITS data, and image row 164 from index 0.
  for (std::size_t row = 0; row < 165; ++row)
    for (std::size_t col = 0; col < 192; ++col)
      ASSERT_EQ(pixels[(164 - row) * 192 + col], image.pixels[row * 192 + col])
          << row << " " << col;
}

// An ST-6 image of height x width words that use every bit, with a few header lines.
St6Image Words(int height, int width) {
  std::string file = "ST-6 Image\n\rHeight = " + std::to_string(height) +
                     "\n\rWidth = " + std::to_string(width) + "\n\rNote = words\n\rEnd\n\r\x1a";
  file.resize(St6HeaderSize, '\0');
  // A fixed seed with wrapping unsigned arithmetic gives the same pixels on each run, so a failure
  // can be repeated.
  std::uint32_t seed = 7;
  for (int k = 0; k < height * width; ++k) {
    seed = seed * 1664525u + 1013904223u;
    // Every fifth word is an extreme: 0 at k = 0, 65535 at k = 5, 0 again at k = 10. Stored, they
    // become 0x8000 and 0x7fff, the ends of the signed range. The other words take the generator's
    // upper half, whose bits vary better than the low ones.
    const std::uint32_t word = k % 5 == 0 ? (k % 2 == 0 ? 0 : 65535) : seed >> 16;
    // The ST-6 file holds the low byte first, the reverse of the order in which FITS stores the
    // word.
    file += static_cast<char>(word & 0xff);
    file += static_cast<char>(word >> 8);
  }
  Expected<St6Image> image = ReadSt6(Bytes(file));
  EXPECT_TRUE(image) << image.reason();
  return *image;
}

// The data unit as CFITSIO writes it from the pixels, bottom row first.
std::vector<unsigned char> CfitsioDataUnit(const St6Image& image) {
  // An independent reference for FitsFile::Write: CFITSIO gets the full height and all pixels,
  // does the BZERO shift, the byte order and the fill itself, and the test compares the bytes.
  const St6Header& h = image.header;
  std::size_t size = 2880;
  void* buffer = std::malloc(size);
  fitsfile* f = nullptr;
  int status = 0;
  fits_create_memfile(&f, &buffer, &size, 2880, std::realloc, &status);
  long axes[2] = {h.width, h.height};
  fits_create_img(f, USHORT_IMG, 2, axes, &status);
  const auto w = static_cast<std::size_t>(h.width);
  std::vector<unsigned short> rows(image.pixels.size());
  // fits_write_img takes the rows in the order they are stored, so they are turned upside down
  // first, as FitsFile::Row does by index.
  for (std::size_t r = 0; r < static_cast<std::size_t>(h.height); ++r)
    for (std::size_t c = 0; c < w; ++c)
      rows[r * w + c] = image.pixels[(static_cast<std::size_t>(h.height) - 1 - r) * w + c];
  fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(rows.size()), rows.data(), &status);
  LONGLONG head = 0, data = 0, end = 0;
  fits_flush_file(f, &status);
  // The addresses are offsets from the file's start, so they hold even if realloc moves the
  // buffer. The end is that of the whole unit, so the slice includes the zero fill.
  fits_get_hduaddrll(f, &head, &data, &end, &status);
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0);
  // The buffer is read only after the close, through the pointer CFITSIO has kept up to date while
  // the file grew; freeing it is left to the caller.
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::vector<unsigned char> unit(bytes + data, bytes + end);
  std::free(buffer);
  return unit;
}

// DataSum pairs values across row ends, so odd widths matter: in 3 x 5 the second row begins at
// place 5, and its even columns go to the odd sum. A block holds 1440 pixels; 2 x 1441 is 2882
// pixels or 5764 bytes, 4 more than two blocks, so it needs a third.
TEST(FitsExport, StreamedDataAndChecksumsAreWhatCfitsioWrites) {
  // Odd and even counts of words (the checksum pairs them), one block or many, one row or one
  // column, the largest side.
  for (auto [height, width] :
       {std::pair{1, 1}, {3, 5}, {165, 192}, {2, 1441}, {1, 4096}, {4096, 3}, {242, 375}}) {
    const St6Image image = Words(height, width);
    Expected<FitsFile> prepared = PrepareFits(image, Info());
    ASSERT_TRUE(prepared) << prepared.reason();
    Expected<std::vector<unsigned char>> fits = MakeFits(image, Info());
    ASSERT_TRUE(fits) << fits.reason();
    // Only the sizes of the two results are compared, as the cards hold the time of writing and
    // the calls may fall in different seconds.
    ASSERT_EQ(fits->size(), prepared->size());
    ASSERT_EQ(fits->size() % 2880, 0u);
    const std::vector<unsigned char> unit = CfitsioDataUnit(image);
    ASSERT_GE(fits->size(), unit.size());
    // The two headers differ in length, so the data units are lined up from the end of the file,
    // where each of them stops.
    EXPECT_TRUE(std::equal(unit.begin(), unit.end(), fits->end() - static_cast<long>(unit.size())))
        << height << " x " << width << ": the data unit differs from CFITSIO's";
    // CFITSIO finds both checksums right, reads the height and the pixels back, and writing
    // the checksums itself changes no byte.
    Reader r(*fits);
    ASSERT_EQ(r.status_, 0);
    int dataOk = 0, hduOk = 0, status = 0;
    // CFITSIO answers 1 for a right checksum, 0 for an absent one and -1 for a wrong one, so the
    // test must ask for exactly 1 and not merely for nonzero.
    fits_verify_chksum(r.file_, &dataOk, &hduOk, &status);
    EXPECT_EQ(dataOk, 1) << height << " x " << width;
    EXPECT_EQ(hduOk, 1) << height << " x " << width;
    // CFITSIO made the header for a single row, so this shows that HeaderCards put in the real
    // height.
    EXPECT_EQ(r.Real("NAXIS2"), height);
    std::vector<unsigned short> back(image.pixels.size());
    int nulls = 0;
    fits_read_img(r.file_, TUSHORT, 1, static_cast<LONGLONG>(back.size()), nullptr, back.data(),
                  &nulls, &status);
    ASSERT_EQ(status, 0);
    // The first pixel read is the first of the bottom row: for 3 x 5, index (3 - 1) * 5 = 10 of
    // the image.
    EXPECT_EQ(back[0], image.pixels[static_cast<std::size_t>((height - 1) * width)]);
    std::vector<unsigned char> copy = *fits;
    // The copy lives in malloc's memory because the file is opened for writing with std::realloc,
    // which may not be given a vector's storage.
    void* buffer = std::malloc(copy.size());
    std::memcpy(buffer, copy.data(), copy.size());
    std::size_t size = copy.size();
    fitsfile* f = nullptr;
    fits_open_memfile(&f, "copy.fits", READWRITE, &buffer, &size, 2880, std::realloc, &status);
    // fits_write_chksum rewrites the cards only when their values are not right already, so the
    // dated comments stay as they are too and the bytes can be compared.
    fits_write_chksum(f, &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
    // The buffer may have grown, so its size may exceed the copy's; only the bytes of the original
    // file are compared.
    EXPECT_TRUE(size >= copy.size() && std::memcmp(buffer, copy.data(), copy.size()) == 0)
        << height << " x " << width << ": CFITSIO rewrote the checksums";
    std::free(buffer);
  }
}

TEST(FitsExport, KeywordsInTheirUnits) {
  Expected<std::vector<unsigned char>> fits = MakeFits(Sample(), Info());
  ASSERT_TRUE(fits) << fits.reason();
  Reader r(*fits);
  std::string comment;
  // The header counts hundredths of a second: 30 becomes 0.30.
  EXPECT_DOUBLE_EQ(r.Real("EXPTIME", &comment), 0.30);
  EXPECT_EQ(comment, "[s] Exposure time");
  // Inches become millimetres: 500 x 25.4 = 12700, and for the area below 80 x 25.4 x 25.4 =
  // 51612.8.
  EXPECT_DOUBLE_EQ(r.Real("FOCALLEN", &comment), 12700.0);
  EXPECT_EQ(comment, "[mm] Focal length");
  EXPECT_DOUBLE_EQ(r.Real("APTAREA", &comment), 51612.8);
  EXPECT_EQ(comment, "[mm2] Aperture area");
  EXPECT_NEAR(r.Real("APTDIA", &comment), 256.350, 1e-3);  // 2 x sqrt(51612.8 / pi)
  EXPECT_EQ(comment.rfind("[mm] Aperture diameter", 0), 0u) << comment;
  EXPECT_DOUBLE_EQ(r.Real("XPIXSZ", &comment), 13.8);
  EXPECT_EQ(comment, "[um] Pixel width");
  EXPECT_DOUBLE_EQ(r.Real("YPIXSZ"), 16.0);
  EXPECT_EQ(r.Real("CBLACK"), 6656);
  // White is Background + Range: 6656 + 3328 = 9984.
  EXPECT_EQ(r.Real("CWHITE"), 9984);
  EXPECT_EQ(r.Text("OBJECT"), "M 51");
  EXPECT_EQ(r.Text("CREATOR"), "pelkar-export 1.3");
  EXPECT_EQ(r.Text("DATE").size(), 19u);  // yyyy-mm-ddThh:mm:ss
  EXPECT_EQ(r.Text("INSTRUME"), "ST-4");
  EXPECT_EQ(r.Text("BUNIT"), "ADU");
  EXPECT_EQ(r.Text("ROWORDER"), "BOTTOM-UP");
  // The converter's fixed texts are no facts of the camera.
  for (const char* key : {"DATE-OBS", "DATE-LOC", "CCD-TEMP", "OBSERVER", "EGAIN", "PEDESTAL"})
    EXPECT_FALSE(r.Has(key)) << key;
  // The checksums are the last cards, and they hold.
  int dataOk = 0, hduOk = 0, status = 0;
  fits_verify_chksum(r.file_, &dataOk, &hduOk, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dataOk, 1);
  EXPECT_EQ(hduOk, 1);
  int count = 0;
  fits_get_hdrspace(r.file_, &count, nullptr, &status);
  char card[FLEN_CARD] = {};
  // The count leaves out END, so the records at count - 1 and count are the last two real cards.
  fits_read_record(r.file_, count - 1, card, &status);
  EXPECT_EQ(std::string(card).substr(0, 8), "CHECKSUM");
  fits_read_record(r.file_, count, card, &status);
  EXPECT_EQ(std::string(card).substr(0, 8), "DATASUM ");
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

// The raw 80-byte header cards of a FITS file in memory.
std::vector<std::string> RawCards(const std::vector<unsigned char>& fits) {
  // Cuts the bytes itself instead of asking CFITSIO, which would join a long value's CONTINUE
  // cards unseen. It stops after END, so the data unit is not taken for cards.
  std::vector<std::string> cards;
  for (std::size_t at = 0; at + 80 <= fits.size(); at += 80) {
    cards.emplace_back(reinterpret_cast<const char*>(fits.data() + at), 80);
    if (cards.back().rfind("END ", 0) == 0) break;
  }
  return cards;
}

// The note in a NOTE card (and in full in the COMMENT cards), cut within one card as every text
// value is; OBJECT only from a designation the note begins with.
TEST(FitsExport, NoteWithinOneCard) {
  // The card is the value expected in NOTE; an empty one means that no NOTE card may be written.
  struct Case {
    std::string note, card;
  };
  const std::string apostrophes =
      "Jane's M 51 'Whirlpool' at 50x, seeing fair, " + std::string(31, 'x');
  // Widths are those of the shown text: a two-byte UTF-8 character takes 8, so it fits after 60
  // letters (68) but not after 61 (69). In the last case the blank fits as the 68th character, the
  // b does not, and the blank is then trimmed, leaving 67.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"M 51  ", "M 51"},
      {std::string(68, 'n'), std::string(68, 'n')},
      {std::string(80, 'n'), std::string(68, 'n')},
      // 77 characters with three apostrophes: 80 once doubled, cut to 65 (68 doubled).
      {apostrophes, apostrophes.substr(0, 65)},
      // A doubled pair is never split: the apostrophe at 67 would need 69.
      {std::string(67, 'a') + "'b", std::string(67, 'a')},
      {std::string(66, 'a') + "'b", std::string(66, 'a') + "'"},
      // A byte's \xNN and a UTF-8 character's bytes stay whole.
      {std::string(66, 'a') + "\tz", std::string(66, 'a')},
      {std::string(64, 'a') + "\tz", std::string(64, 'a') + "\\x09"},
      {std::string(60, 'a') + "\xc3\xa9", std::string(60, 'a') + "\\xc3\\xa9"},
      {std::string(61, 'a') + "\xc3\xa9", std::string(61, 'a')},
      {std::string(61, 'a') + "\xe9z", std::string(61, 'a') + "\\xe9z"},
      {std::string(60, 'a') + "  b", std::string(60, 'a') + "  b"},
      {std::string(67, 'a') + " b", std::string(67, 'a')},
  };
  for (const Case& c : cases) {
    Expected<std::vector<unsigned char>> fits = MakeFits(Sample(c.note), Info());
    ASSERT_TRUE(fits) << fits.reason();
    for (const std::string& card : RawCards(*fits))
      EXPECT_NE(card.rfind("CONTINUE", 0), 0u) << c.note;
    Reader r(*fits);
    // The designation inside the apostrophes case does not make an OBJECT, since other words come
    // before it.
    EXPECT_EQ(r.Has("OBJECT"), c.note == "M 51  ") << c.note;
    if (c.card.empty()) {
      EXPECT_FALSE(r.Has("NOTE")) << c.note;
      continue;
    }
    EXPECT_EQ(r.Text("NOTE"), c.card) << c.note;
    // The full note stays in the COMMENT cards (which CFITSIO reads without trailing blanks).
    std::string comments;
    for (const std::string& card : r.Cards("COMMENT")) comments += card;
    // Only the first card's text is looked for, at most 72 characters of the line, which is enough
    // to tell the notes apart from the cut NOTE value.
    std::string line = CommentCards("Note = Converted ST-4 Image. " + c.note)[0];
    while (line.ends_with(' ')) line.pop_back();
    EXPECT_NE(comments.find(line), std::string::npos) << c.note << "\n" << comments;
  }
}

TEST(FitsExport, CameraImageKeepsItsValues) {
  const St6Image image =
      Camera({"Note = " + std::string(75, 'n'), "Date = 12/31/99", "Time = 23:59:58",
              "Temperature = -20.50", "Observer = " + std::string(70, 'o'), "E_gain = 2.30",
              "Pedestal = 100", "Exposure = 3000", "Focal_length = 0.000", "Aperture = -1.000"});
  std::vector<std::string> notes;
  Expected<std::vector<unsigned char>> fits = MakeFits(image, Info(), &notes);
  ASSERT_TRUE(fits) << fits.reason();
  // Cutting the note and the observer to one card adds no note here; the full lines remain in the
  // COMMENT cards.
  EXPECT_TRUE(notes.empty());
  for (const std::string& card : RawCards(*fits)) EXPECT_NE(card.rfind("CONTINUE", 0), 0u);
  Reader r(*fits);
  EXPECT_EQ(r.Text("NOTE"), std::string(68, 'n'));
  EXPECT_FALSE(r.Has("OBJECT"));
  EXPECT_EQ(r.Text("INSTRUME"), "ST-6");
  // Info() gives no UTC offset, so the time is written as local.
  EXPECT_EQ(r.Text("DATE-LOC"), "1999-12-31T23:59:58");
  EXPECT_FALSE(r.Has("DATE-OBS"));
  EXPECT_EQ(r.Real("CCD-TEMP"), -20.5);
  EXPECT_EQ(r.Text("OBSERVER"), std::string(68, 'o'));
  EXPECT_EQ(r.Real("EGAIN"), 2.3);
  EXPECT_EQ(r.Real("PEDESTAL"), 100);
  EXPECT_EQ(r.Real("EXPTIME"), 30);
  // No focal length or aperture from values that measure nothing.
  for (const char* key : {"FOCALLEN", "APTAREA", "APTDIA", "CBLACK"}) EXPECT_FALSE(r.Has(key));

  // The camera's placeholders are left out as well.
  Expected<std::vector<unsigned char>> bare =
      MakeFits(Camera({"Date = 01/01/80", "Time = 00:00:00", "Temperature = -99.99", "Observer = ?",
                       "Note = "}),
               Info(60));
  ASSERT_TRUE(bare) << bare.reason();
  // This run does have a UTC offset, so the missing DATE-OBS comes from the placeholder date
  // itself and not from an unknown zone.
  Reader b(*bare);
  for (const char* key : {"DATE-OBS", "DATE-LOC", "CCD-TEMP", "OBSERVER", "OBJECT", "NOTE"})
    EXPECT_FALSE(b.Has(key)) << key;
}

TEST(FitsExport, DateKeywordsAndNotesInTheFile) {
  const St6Image image = Camera({"Date = 07/04/97", "Time = 21:30:00"});
  Expected<std::vector<unsigned char>> local = MakeFits(image, Info());
  ASSERT_TRUE(local) << local.reason();
  Reader l(*local);
  EXPECT_EQ(l.Text("DATE-LOC"), "1997-07-04T21:30:00");
  EXPECT_FALSE(l.Has("DATE-OBS"));
  Expected<std::vector<unsigned char>> utc = MakeFits(image, Info(-330));
  ASSERT_TRUE(utc) << utc.reason();
  Reader u(*utc);
  std::string comment;
  // UTC is the local time minus the offset: 21:30 less -5:30 is 27:00, which is 03:00 on the next
  // day. The MJD's fraction below is 3 / 24 = 0.125.
  EXPECT_EQ(u.Text("DATE-OBS"), "1997-07-05T03:00:00");
  char text[FLEN_COMMENT] = {};
  char value[FLEN_VALUE] = {};
  int status = 0;
  fits_read_key(u.file_, TSTRING, "DATE-OBS", value, text, &status);
  EXPECT_NE(std::string(text).find("UTC-05:30"), std::string::npos) << text;
  EXPECT_FALSE(u.Has("DATE-LOC"));
  EXPECT_FALSE(u.Has("DATE-END"));  // no exposure to end it
  EXPECT_NEAR(u.Real("MJD-OBS"), 50634.125, 1e-8);

  // With the exposure, its end and both Modified Julian Dates, each with its unit.
  Expected<std::vector<unsigned char>> timed =
      MakeFits(Camera({"Date = 07/04/97", "Time = 21:30:00", "Exposure = 3000"}), Info(-330));
  ASSERT_TRUE(timed) << timed.reason();
  Reader t(*timed);
  EXPECT_EQ(t.Text("DATE-OBS"), "1997-07-05T03:00:00");
  EXPECT_EQ(t.Text("DATE-END"), "1997-07-05T03:00:30");
  std::string mjdComment;
  EXPECT_NEAR(t.Real("MJD-OBS", &mjdComment), 50634.125, 1e-8);
  EXPECT_EQ(mjdComment, "[d] Modified Julian Date of DATE-OBS");
  // An exposure of 3000 hundredths is 30 s, or 30 / 86400 of a day. The tolerance matches the 8
  // decimals the card is written with.
  EXPECT_NEAR(t.Real("MJD-END"), 50634.125 + 30.0 / 86400, 1e-8);

  std::vector<std::string> notes;
  Expected<std::vector<unsigned char>> bad =
      MakeFits(Camera({"Date = 02/31/93", "Time = 21:30:00"}), Info(60), &notes);
  ASSERT_TRUE(bad) << bad.reason();
  // An invalid date is no failure: the file is still made, with one note to tell of the keywords
  // left out.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "Date \"02/31/93\" is not a valid date (mm/dd/yy); no DATE-OBS or DATE-LOC written");
  Reader b(*bad);
  EXPECT_FALSE(b.Has("DATE-OBS"));
  EXPECT_FALSE(b.Has("DATE-LOC"));
  std::string comments;
  for (const std::string& card : b.Cards("COMMENT")) comments += card + "\n";
  // The newlines on both sides make the match a whole card, so the rejected date is kept exactly
  // as the header gave it.
  EXPECT_NE(comments.find("\nDate = 02/31/93\n"), std::string::npos) << comments;
}

TEST(FitsExport, CommentCardsKeepEveryByte) {
  // An empty line still gives one empty card, so the header's lines and their cards stay in step.
  EXPECT_EQ(CommentCards(""), std::vector<std::string>{""});
  EXPECT_EQ(CommentCards("a\tb"), std::vector<std::string>{"a\\x09b"});
  const std::string line = "Note = Converted ST-4 Image. " + std::string(80, 'x');
  const std::vector<std::string> cards = CommentCards(line);
  // The line is 29 + 80 = 109 characters, cut into 72 and 37; joining the cards gives it back
  // unchanged.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].size(), 72u);
  EXPECT_EQ(cards[0] + cards[1], line);
}

}  // namespace
}  // namespace pelkar::exporter
