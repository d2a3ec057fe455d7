#include "export/formats/fits_export.h"

#include <fitsio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "export/common/text.h"
#include "export/header/dates.h"
#include "export/formats/st4_input.h"

namespace pelkar::exporter {

namespace {

// The HISTORY card of the source: an ST-4 file is converted by pelkar's steps on the way.
std::string SourceHistory(const std::string& source) {
  return IsSt4Name(source) ? std::string(St4HistoryStart) + source + std::string(St4HistoryEnd)
                           : std::string(St6HistoryStart) + source;
}


// A FITS file in memory; CFITSIO keeps the addresses of buffer_ and size_, so it stays put.
class MemoryFits {
 public:
  MemoryFits() = default;
  MemoryFits(const MemoryFits&) = delete;
  MemoryFits& operator=(const MemoryFits&) = delete;
  ~MemoryFits() {
    if (file_ != nullptr) {
      int ignored = 0;
      fits_close_file(file_, &ignored);
    }
    std::free(buffer_);
  }
  bool Create(int& status) {
    size_ = 2880;
    buffer_ = std::malloc(size_);
    if (buffer_ == nullptr) return false;
    fits_create_memfile(&file_, &buffer_, &size_, 2880 * 16, std::realloc, &status);
    return status == 0;
  }
  fitsfile* get() const { return file_; }
  // Closes the file; the status of the close joins the others.
  void Close(int& status) {
    int closing = 0;
    fits_close_file(file_, &closing);
    file_ = nullptr;
    if (status == 0) status = closing;
  }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(buffer_); }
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
  char message[FLEN_ERRMSG];
  while (fits_read_errmsg(message) != 0) reason += std::string("; ") + message;
  return reason;
}

constexpr std::size_t ValueWidth = 68;  // the longest string value within one card

void WriteReal(fitsfile* f, const char* key, double value, const char* comment, int& status) {
  fits_write_key_dbl(f, key, value, -12, comment, &status);
}

void WriteText(fitsfile* f, const char* key, std::string_view value, const char* comment,
               int& status) {
  fits_write_key_str(f, key, CardText(value).c_str(), comment, &status);
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The length of the character that begins at text[at]: a whole UTF-8 sequence, else a byte.
std::size_t CharacterLength(std::string_view text, std::size_t at) {
  const std::size_t length = Utf8Length(text, at);
  return length == 0 ? 1 : length;
}

}  // namespace

std::string CardText(std::string_view text) {
  std::string out;
  std::size_t width = 0;  // out's length once its apostrophes are doubled
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = CharacterLength(text, at);
    std::string shown;
    for (std::size_t k = at; k < at + length; ++k) AppendPrintable(shown, text, k);
    std::size_t shownWidth = shown.size();
    for (char c : shown) shownWidth += c == '\'' ? 1 : 0;
    if (width + shownWidth > ValueWidth) break;
    out += shown;
    width += shownWidth;
    at += length;
  }
  return TrimEnd(out);
}

std::vector<std::string> CommentCards(const std::string& line) {
  const std::string text = Printable(line);
  std::vector<std::string> cards;
  for (std::size_t at = 0; at < text.size(); at += CommentWidth)
    cards.push_back(text.substr(at, CommentWidth));
  if (cards.empty()) cards.emplace_back();
  return cards;
}

Expected<std::vector<unsigned char>> MakeFits(const St6Image& image, const FitsInfo& info,
                                              std::vector<std::string>* notes) {
  const St6Header& h = image.header;
  int status = 0;
  MemoryFits fits;
  if (!fits.Create(status)) return Failure{CfitsioReason(status == 0 ? MEMORY_ALLOCATION : status)};
  fitsfile* f = fits.get();

  long axes[2] = {h.width, h.height};
  fits_create_img(f, USHORT_IMG, 2, axes, &status);
  fits_write_key_str(f, "BUNIT", "ADU", "Pixel unit: camera counts", &status);
  fits_write_key_str(f, "ROWORDER", "BOTTOM-UP", "First row stored is the bottom one (FITS order)",
                     &status);

  const ImageMeaning m = Meaning(h, info.choices, info.input);
  if (!m.object.empty())
    WriteText(f, "OBJECT", m.object,
              m.objectGiven ? "Object, as the export was told" : "Object, from the Note", status);
  if (m.objectGiven && !m.note.empty()) WriteText(f, "NOTE", m.note, "Note of the image", status);
  if (!m.imageType.empty())
    WriteText(f, "IMAGETYP", m.imageType, "Type of image, as the export was told", status);
  WriteText(f, "INSTRUME", h.converted ? "ST-4" : "ST-6",
            h.converted ? "Camera: an ST-4 image, converted" : "Camera, from the ST-6 header",
            status);
  // An image converted from ST-4 holds the converter's fixed texts for the date, the time, the
  // temperature, the observer, the gain and the pedestal: none of them is a fact of the camera.
  if (!h.converted && h.observer && !TrimBlanks(*h.observer).empty() && *h.observer != "?")
    WriteText(f, "OBSERVER", *h.observer, "Observer", status);
  const DateKeywords& dates = m.dates;
  const char* dateSource = dates.fromFileTime ? "the file time" : "Date and Time";
  if (!dates.dateObs.empty()) {
    char offset[64];
    const int minutes = *info.choices.utcOffsetMinutes;
    std::snprintf(offset, sizeof offset, "[UTC] from %s at UTC%c%02d:%02d", dateSource,
                  minutes < 0 ? '-' : '+', std::abs(minutes) / 60 % 100, std::abs(minutes) % 60);
    WriteText(f, "DATE-OBS", dates.dateObs, offset, status);
  }
  if (!dates.dateLoc.empty())
    WriteText(f, "DATE-LOC", dates.dateLoc,
              dates.fromFileTime ? "Local time, from the file modification time"
                                 : "Local time of the exposure, from Date and Time",
              status);
  if (notes != nullptr) notes->insert(notes->end(), m.notes.begin(), m.notes.end());
  if (m.exposure)
    fits_write_key_fixdbl(f, "EXPTIME", *m.exposure / 100.0, 2,
                          m.exposureFromTrailer ? "[s] Exposure time, from the ST-4 trailer"
                                                : "[s] Exposure time",
                          &status);
  if (!h.converted && h.temperature && *h.temperature != -99.99)
    WriteReal(f, "CCD-TEMP", *h.temperature, "[degC] CCD temperature", status);
  if (m.focalLength) WriteReal(f, "FOCALLEN", *m.focalLength, "[mm] Focal length", status);
  if (m.apertureArea) {
    WriteReal(f, "APTDIA", *m.apertureDiameter, "[mm] Aperture diameter, of a circle of APTAREA",
              status);
    WriteReal(f, "APTAREA", *m.apertureArea, "[mm2] Aperture area", status);
  }
  if (m.xPixelSize) WriteReal(f, "XPIXSZ", *m.xPixelSize, "[um] Pixel width", status);
  if (m.yPixelSize) WriteReal(f, "YPIXSZ", *m.yPixelSize, "[um] Pixel height", status);
  if (!h.converted && h.eGain)
    WriteReal(f, "EGAIN", *h.eGain, "[e-/ct] Electrons per count", status);
  if (!h.converted && h.pedestal) WriteReal(f, "PEDESTAL", *h.pedestal, "[ct] Pedestal", status);
  if (h.background) {
    fits_write_key_lng(f, "CBLACK", static_cast<LONGLONG>(*h.background),
                       "[ct] Display level black (Background)", &status);
    if (h.range)
      fits_write_key_lng(f, "CWHITE", static_cast<LONGLONG>(*h.background) + *h.range,
                         "[ct] Display level white (Background+Range)", &status);
  }
  WriteText(f, "CREATOR", info.creator, "Program that wrote this file", status);
  fits_write_date(f, &status);
  fits_write_history(f, Printable(SourceHistory(info.source)).c_str(), &status);
  fits_write_comment(f, std::string(HeaderCommentsStart).c_str(), &status);
  for (const HeaderLine& line : h.lines)
    for (const std::string& card : CommentCards(line.text))
      fits_write_comment(f, card.c_str(), &status);

  // FITS stores the bottom row first: the ST-6 file's last row becomes FITS row 1.
  const auto w = static_cast<std::size_t>(h.width);
  std::vector<unsigned short> rows(image.pixels.size());
  for (std::size_t r = 0; r < static_cast<std::size_t>(h.height); ++r) {
    const std::uint16_t* from =
        image.pixels.data() + (static_cast<std::size_t>(h.height) - 1 - r) * w;
    for (std::size_t c = 0; c < w; ++c) rows[r * w + c] = from[c];
  }
  fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(rows.size()), rows.data(), &status);
  // The checksums cover every other card and the data, so they come last.
  fits_write_chksum(f, &status);

  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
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
