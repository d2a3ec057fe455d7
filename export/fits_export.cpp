/*
 * Builds a whole FITS file in a memory buffer from a decoded ST-6 image and returns a copy of its
 * bytes. MakeFits calls CFITSIO in a fixed order: image header, keywords, history and comments,
 * pixels, flush, close. One status runs through these calls; CFITSIO calls do nothing once it is
 * set, so the first error survives to the single test at the end. ObservationDate and CommentCards
 * hold the conversions that need no CFITSIO.
 */
#include "export/fits_export.h"

#include <fitsio.h>

#include <cstdio>
#include <cstdlib>

#include "export/printable.h"

namespace pelkar::exporter {

namespace {

// A FITS card has 80 characters, of which the COMMENT keyword takes the first 8, leaving 72 for
// text.
constexpr std::size_t CommentWidth = 72;

// A FITS file in memory; CFITSIO keeps the addresses of buffer_ and size_, so it stays put.
class MemoryFits {
 public:
  MemoryFits() = default;
  MemoryFits(const MemoryFits&) = delete;
  MemoryFits& operator=(const MemoryFits&) = delete;
  // Closing comes before the free, as CFITSIO may still write to the buffer while it closes. After
  // Close, file_ is null and only the free remains.
  ~MemoryFits() {
    if (file_ != nullptr) {
      int ignored = 0;
      fits_close_file(file_, &ignored);
    }
    std::free(buffer_);
  }
  bool Create(int& status) {
    // The buffer starts as one FITS block and grows by at least 16 blocks (46080 bytes) through
    // realloc, so it has to come from malloc and go back through free.
    size_ = 2880;
    buffer_ = std::malloc(size_);
    // Here status is still 0; MakeFits turns that case into MEMORY_ALLOCATION for the message.
    if (buffer_ == nullptr) return false;
    fits_create_memfile(&file_, &buffer_, &size_, 2880 * 16, std::realloc, &status);
    return status == 0;
  }
  fitsfile* get() const { return file_; }
  // Closes the file; the status of the close joins the others.
  void Close(int& status) {
    int closing = 0;
    fits_close_file(file_, &closing);
    // Cleared so that the destructor doesn't close the file a second time.
    file_ = nullptr;
    if (status == 0) status = closing;
  }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(buffer_); }
  // The allocated size, which can exceed the file's length; MakeFits takes the length from
  // CFITSIO's data end.
  std::size_t size() const { return size_; }

 private:
  fitsfile* file_ = nullptr;
  void* buffer_ = nullptr;
  std::size_t size_ = 0;
};

std::string CfitsioReason(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  std::string reason = "CFITSIO failed (" + std::to_string(status) + ": " + text + ")";
  // Reading the messages also empties CFITSIO's shared error stack, so a later failure doesn't
  // report these again.
  char message[FLEN_ERRMSG];
  while (fits_read_errmsg(message) != 0) reason += std::string("; ") + message;
  return reason;
}

// A number above max is still stored in out, so out counts only when the result is true. There is
// no lower bound: "00" passes, and ObservationDate tests month and day against 1 itself.
bool TwoDigits(const std::string& s, std::size_t at, int max, int& out) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
    return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return out <= max;
}

void WriteReal(fitsfile* f, const char* key, double value, const char* comment, int& status) {
  // A negative decimals argument selects the G format, here with 12 significant digits, which
  // hides binary rounding noise from the unit factors.
  fits_write_key_dbl(f, key, value, -12, comment, &status);
}

void WriteText(fitsfile* f, const char* key, const std::string& value, const char* comment,
               int& status) {
  std::string text = Printable(value);
  // Keyword, "= " and two quotes take 12 of the 80 columns, leaving 68. Longer text continues on
  // CONTINUE cards, which the LONGSTRN keyword announces.
  if (text.size() > 68) {
    fits_write_key_longwarn(f, &status);
    fits_write_key_longstr(f, key, text.c_str(), comment, &status);
  } else {
    fits_write_key_str(f, key, text.c_str(), comment, &status);
  }
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

std::string ObservationDate(const St6Header& header) {
  if (!header.date) return "";
  const std::string& d = *header.date;
  const std::string t = header.time.value_or("");
  // Only the pair of date and time is a placeholder: 01/01/80 at 12:00:00 goes on as a real date.
  // A missing time counts as midnight here.
  if (d == "01/01/80" && (t == "00:00:00" || t.empty())) return "";
  int month = 0, day = 0, year = 0;
  // The length test stands first, so the fixed positions after it are within the string.
  if (d.size() != 8 || d[2] != '/' || d[5] != '/' || !TwoDigits(d, 0, 12, month) ||
      !TwoDigits(d, 3, 31, day) || !TwoDigits(d, 6, 99, year) || month < 1 || day < 1)
    return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year >= 80 ? 1900 + year : 2000 + year,
                month % 100, day % 100);
  int hour = 0, minute = 0, second = 0;
  // A missing or malformed time costs only the clock part; the date is still returned.
  if (t.size() == 8 && t[2] == ':' && t[5] == ':' && TwoDigits(t, 0, 23, hour) &&
      TwoDigits(t, 3, 59, minute) && TwoDigits(t, 6, 59, second)) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d", hour % 100, minute % 100, second % 100);
    return std::string(text) + clock;
  }
  return text;
}

std::vector<std::string> CommentCards(const std::string& line) {
  // Escaping comes before cutting, so that the width counts what the card really holds: a tab
  // takes four characters.
  const std::string text = Printable(line);
  std::vector<std::string> cards;
  for (std::size_t at = 0; at < text.size(); at += CommentWidth)
    cards.push_back(text.substr(at, CommentWidth));
  // An empty header line still gets a card, which keeps the header's line structure.
  if (cards.empty()) cards.emplace_back();
  return cards;
}

Expected<std::vector<unsigned char>> MakeFits(const St6Image& image, const FitsInfo& info) {
  const St6Header& h = image.header;
  int status = 0;
  MemoryFits fits;
  if (!fits.Create(status)) return Failure{CfitsioReason(status == 0 ? MEMORY_ALLOCATION : status)};
  fitsfile* f = fits.get();

  long axes[2] = {h.width, h.height};
  fits_create_img(f, USHORT_IMG, 2, axes, &status);

  if (h.note) {
    const std::string object = TrimEnd(*h.note);
    if (!object.empty()) WriteText(f, "OBJECT", object, "Object, from the ST-4 note", status);
  }
  if (h.observer && !h.observer->empty() && *h.observer != "?")
    WriteText(f, "OBSERVER", *h.observer, "Observer", status);
  const std::string observed = ObservationDate(h);
  if (!observed.empty())
    WriteText(f, "DATE-OBS", observed, "Date and time of the exposure", status);
  // The header counts hundredths of a second: 30 becomes 0.30.
  if (h.exposure)
    fits_write_key_fixdbl(f, "EXPTIME", *h.exposure / 100.0, 2, "[s] Exposure time", &status);
  if (h.temperature && *h.temperature != -99.99)
    WriteReal(f, "CCD-TEMP", *h.temperature, "[degC] CCD temperature", status);
  // Inches become millimetres: 500 x 25.4 = 12700. The area below takes the factor twice, and the
  // pixel sizes go from millimetres to micrometres.
  if (h.focalLength) WriteReal(f, "FOCALLEN", *h.focalLength * 25.4, "[mm] Focal length", status);
  if (h.aperture) WriteReal(f, "APTAREA", *h.aperture * 25.4 * 25.4, "[mm2] Aperture area", status);
  if (h.xPixelSize) WriteReal(f, "XPIXSZ", *h.xPixelSize * 1000.0, "[um] Pixel width", status);
  if (h.yPixelSize) WriteReal(f, "YPIXSZ", *h.yPixelSize * 1000.0, "[um] Pixel height", status);
  if (h.eGain) WriteReal(f, "EGAIN", *h.eGain, "[e-/ct] Electrons per count", status);
  if (h.pedestal) WriteReal(f, "PEDESTAL", *h.pedestal, "[ct] Pedestal", status);
  if (h.background) {
    fits_write_key_lng(f, "CBLACK", static_cast<LONGLONG>(*h.background),
                       "[ct] Display level black (Background)", &status);
    if (h.range)
      fits_write_key_lng(f, "CWHITE", static_cast<LONGLONG>(*h.background) + *h.range,
                         "[ct] Display level white (Background+Range)", &status);
  }
  WriteText(f, "CREATOR", info.creator, "Program that wrote this file", status);
  fits_write_date(f, &status);
  fits_write_history(f, Printable("Exported from the ST-6 file " + info.source).c_str(), &status);
  fits_write_comment(f, "The ST-6 header, line by line (72 characters a card):", &status);
  for (const HeaderLine& line : h.lines)
    for (const std::string& card : CommentCards(line.text))
      fits_write_comment(f, card.c_str(), &status);

  // FITS stores the bottom row first: the ST-6 file's last row becomes FITS row 1.
  const auto w = static_cast<std::size_t>(h.width);
  std::vector<unsigned short> rows(image.pixels.size());
  for (std::size_t r = 0; r < static_cast<std::size_t>(h.height); ++r) {
    // With 165 rows of 192 pixels, r = 0 reads from offset 164 x 192 = 31488, the last row.
    const std::uint16_t* from =
        image.pixels.data() + (static_cast<std::size_t>(h.height) - 1 - r) * w;
    for (std::size_t c = 0; c < w; ++c) rows[r * w + c] = from[c];
  }
  fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(rows.size()), rows.data(), &status);

  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
  // The flush and the address query need the open file; the bytes are read only after the close,
  // when CFITSIO no longer moves or changes the buffer.
  fits_flush_file(f, &status);
  fits_get_hduaddrll(f, &headStart, &dataStart, &dataEnd, &status);
  fits.Close(status);
  if (status != 0) return Failure{CfitsioReason(status)};
  const auto length = static_cast<std::size_t>(dataEnd);
  if (dataEnd <= 0 || length > fits.size() || length % 2880 != 0)
    return Failure{"CFITSIO left a file of unexpected length " + std::to_string(dataEnd)};
  return std::vector<unsigned char>(fits.bytes(), fits.bytes() + length);
}

}  // namespace pelkar::exporter
