#include "export/formats/fits_export.h"

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export/common/text.h"
#include "export/formats/st4_input.h"
#include "export/header/dates.h"

namespace pelkar::exporter {

namespace {

// The HISTORY card of the source: an ST-4 file is converted by pelkar's steps on the way.
std::string SourceHistory(const std::string& source) {
  return IsSt4Name(source) ? std::string(St4HistoryStart) + source + std::string(St4HistoryEnd)
                           : std::string(St6HistoryStart) + source;
}

// The stored form of a pixel word: the signed word of value - BZERO, 32768.
std::uint16_t Stored(std::uint16_t word) {
  return static_cast<std::uint16_t>(word ^ 0x8000u);
}

// The data unit's length: two bytes a pixel, filled to whole 2880-byte blocks.
std::size_t DataUnitSize(std::size_t pixels) {
  return (2 * pixels + 2879) / 2880 * 2880;
}

// A ones' complement sum's carries added back in, down to 32 bits.
std::uint32_t FoldCarries(std::uint64_t sum) {
  while (sum >> 32) sum = (sum & 0xffffffffu) + (sum >> 32);
  return static_cast<std::uint32_t>(sum);
}

// CFITSIO's memory file grows through this realloc, which zero-fills what it adds (CFITSIO
// reads a block's fill before it writes it): each allocation keeps its size in front of it.
constexpr std::size_t SizeRoom = alignof(std::max_align_t);

void* ZeroFilledRealloc(void* block, std::size_t size) {
  unsigned char* base = block == nullptr ? nullptr : static_cast<unsigned char*>(block) - SizeRoom;
  std::size_t old = 0;
  if (base != nullptr) std::memcpy(&old, base, sizeof old);
  auto* grown = static_cast<unsigned char*>(std::realloc(base, size + SizeRoom));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  if (size > old) std::memset(grown + SizeRoom + old, 0, size - old);
  return grown + SizeRoom;
}

void FreeZeroFilled(void* block) {
  if (block != nullptr) std::free(static_cast<unsigned char*>(block) - SizeRoom);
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
    FreeZeroFilled(buffer_);
  }
  bool Create(int& status) {
    size_ = 2880;
    buffer_ = ZeroFilledRealloc(nullptr, size_);
    if (buffer_ == nullptr) return false;
    fits_create_memfile(&file_, &buffer_, &size_, 2880 * 16, ZeroFilledRealloc, &status);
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

void WriteText(fitsfile* f, const char* key, std::string_view value, const std::string& comment,
               int& status) {
  fits_write_key_str(f, key, CardText(value).c_str(), comment.c_str(), &status);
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

// OBJECT, NOTE, IMAGETYP, INSTRUME and OBSERVER: what the image shows, and who took it.
void WriteWhatAndWho(fitsfile* f, const St6Header& h, const ImageMeaning& m, int& status) {
  if (!m.object.empty())
    WriteText(f, "OBJECT", m.object,
              m.objectGiven ? "Object, as the export was told"
                            : "Object, the designation the Note begins with",
              status);
  if (!m.note.empty()) WriteText(f, "NOTE", m.note, "Note of the image", status);
  if (!m.imageType.empty()) {
    const char* comment =
        m.imageTypeSource == TypeSource::Given    ? "Type of image, as the export was told"
        : m.imageTypeSource == TypeSource::Folder ? "Type of image, from the name of its folder"
                                                  : "Type of image: no folder name tells another";
    WriteText(f, "IMAGETYP", m.imageType, comment, status);
  }
  WriteText(f, "INSTRUME", h.converted ? "ST-4" : "ST-6",
            h.converted ? "Camera: an ST-4 image, converted" : "Camera, from the ST-6 header",
            status);
  // An image converted from ST-4 holds the converter's fixed texts for the date, the time, the
  // temperature, the observer, the gain and the pedestal: none of them is a fact of the camera.
  if (!h.converted && h.observer && !TrimBlanks(*h.observer).empty() && *h.observer != "?")
    WriteText(f, "OBSERVER", *h.observer, "Observer", status);
}

// DATE-OBS and DATE-END (UTC) with their Modified Julian Dates, or DATE-LOC.
void WriteDates(fitsfile* f, const DateKeywords& dates, int& status) {
  if (!dates.dateObs.empty()) WriteText(f, "DATE-OBS", dates.dateObs, dates.obsComment, status);
  if (!dates.dateEnd.empty()) WriteText(f, "DATE-END", dates.dateEnd, dates.endComment, status);
  if (dates.mjdObs)
    fits_write_key_fixdbl(f, "MJD-OBS", *dates.mjdObs, 8, "[d] Modified Julian Date of DATE-OBS",
                          &status);
  if (dates.mjdEnd)
    fits_write_key_fixdbl(f, "MJD-END", *dates.mjdEnd, 8, "[d] Modified Julian Date of DATE-END",
                          &status);
  if (!dates.dateLoc.empty()) WriteText(f, "DATE-LOC", dates.dateLoc, dates.locComment, status);
}

// The exposure, the temperature, the optics, the pixels, the gain and the display levels.
void WriteMeasures(fitsfile* f, const St6Header& h, const ImageMeaning& m, int& status) {
  if (m.exposure)
    fits_write_key_fixdbl(
        f, "EXPTIME", *m.exposure / 100.0, 2,
        m.exposureFromTrailer ? "[s] Exposure time, from the ST-4 trailer" : "[s] Exposure time",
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
}

// The fingerprint: what the file was made from, for a later run to tell.
void WriteFingerprint(fitsfile* f, const Fingerprint& fingerprint, int& status) {
  fits_write_comment(f, std::string(FingerprintComment).c_str(), &status);
  fits_write_key_str(f, FitsInputKeyword, fingerprint.input.c_str(), "", &status);
  fits_write_key_str(f, FitsDigestKeyword, fingerprint.digest.c_str(),
                     "Options and values that shaped it", &status);
  fits_write_key_lng(f, FitsGenerationKeyword, fingerprint.generation,
                     "Generation of pelkar-export's FITS making", &status);
}

// CREATOR, DATE, the HISTORY card of the source and the header's lines as COMMENT cards.
void WriteProvenance(fitsfile* f, const St6Header& h, const FitsInfo& info, int& status) {
  WriteText(f, "CREATOR", info.creator, "Program that wrote this file", status);
  fits_write_date(f, &status);
  fits_write_history(f, Printable(SourceHistory(info.source)).c_str(), &status);
  fits_write_comment(f, std::string(HeaderCommentsStart).c_str(), &status);
  for (const HeaderLine& line : h.lines)
    for (const std::string& card : CommentCards(line.text))
      fits_write_comment(f, card.c_str(), &status);
}

// The checksum cards as fits_write_chksum writes them: CHECKSUM, then DATASUM, their comments
// dated; CHECKSUM zero until the header's sum is taken.
void WriteChecksumCards(fitsfile* f, std::uint32_t dataSum, int& status) {
  char now[FLEN_VALUE] = {};
  int timeReference = 0;
  fits_get_system_time(now, &timeReference, &status);
  fits_write_key_str(f, "CHECKSUM", "0000000000000000",
                     (std::string("HDU checksum updated ") + now).c_str(), &status);
  fits_write_key_str(f, "DATASUM", std::to_string(dataSum).c_str(),
                     (std::string("data unit checksum updated ") + now).c_str(), &status);
}

// The header's cards as CFITSIO made them, each 80 characters, NAXIS2 made for the height.
std::string HeaderCards(fitsfile* f, int height, int& status) {
  int cards = 0, room = 0;
  fits_get_hdrspace(f, &cards, &room, &status);
  char naxis2[FLEN_CARD] = {};
  {
    char value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
    fits_read_keyword(f, "NAXIS2", value, comment, &status);
    fits_make_key("NAXIS2", std::to_string(height).data(), comment, naxis2, &status);
  }
  std::string header;
  for (int k = 1; k <= cards && status == 0; ++k) {
    char card[FLEN_CARD] = {};
    fits_read_record(f, k, card, &status);
    std::string text = std::string_view(card).starts_with("NAXIS2  =") ? naxis2 : card;
    text.resize(80, ' ');
    header += text;
  }
  return header;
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

Expected<FitsFile> PrepareFits(const St6Image& image, const FitsInfo& info,
                               std::vector<std::string>* notes) {
  const St6Header& h = image.header;
  int status = 0;
  MemoryFits fits;
  if (!fits.Create(status)) return Failure{CfitsioReason(status == 0 ? MEMORY_ALLOCATION : status)};
  fitsfile* f = fits.get();

  // CFITSIO makes the header of a one-row image, so that it holds no copy of the data; the
  // NAXIS2 card is then made for the real height, and the checksums from the pixels.
  long axes[2] = {h.width, 1};
  fits_create_img(f, USHORT_IMG, 2, axes, &status);
  fits_write_key_str(f, "BUNIT", "ADU", "Pixel unit: camera counts", &status);
  fits_write_key_str(f, "ROWORDER", "BOTTOM-UP", "First row stored is the bottom one (FITS order)",
                     &status);
  if (info.fingerprint) WriteFingerprint(f, *info.fingerprint, status);
  const ImageMeaning m = Meaning(h, info.choices, info.input);
  if (notes != nullptr) notes->insert(notes->end(), m.notes.begin(), m.notes.end());
  WriteWhatAndWho(f, h, m, status);
  WriteDates(f, m.dates, status);
  WriteMeasures(f, h, m, status);
  WriteProvenance(f, h, info, status);

  FitsFile file;
  file.pixels_ = image.pixels;
  file.width_ = static_cast<std::size_t>(h.width);
  file.height_ = static_cast<std::size_t>(h.height);
  const std::uint32_t dataSum = file.DataSum();
  WriteChecksumCards(f, dataSum, status);
  std::string header = HeaderCards(f, h.height, status);
  fits.Close(status);
  if (status != 0) return Failure{CfitsioReason(status)};
  header += std::string("END").append(77, ' ');
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  file.header_.assign(header.begin(), header.end());
  // The header's sum and the data's, complemented, make the whole HDU's sum all ones.
  const std::size_t checksum = header.find("CHECKSUM= '");
  if (checksum == std::string::npos || checksum % 80 != 0)
    return Failure{"CFITSIO left no CHECKSUM card"};
  char encoded[17] = {};
  fits_encode_chksum(OnesComplementSum(file.header_, dataSum), 1, encoded);
  std::copy(encoded, encoded + 16,
            file.header_.begin() + static_cast<std::ptrdiff_t>(checksum + 11));
  return file;
}

Expected<std::vector<unsigned char>> MakeFits(const St6Image& image, const FitsInfo& info,
                                              std::vector<std::string>* notes) {
  Expected<FitsFile> fits = PrepareFits(image, info, notes);
  if (!fits) return Failure{fits.reason()};
  VectorSink sink;
  sink.bytes().reserve(fits->size());
  Status written = fits->Write(sink);
  if (!written) return Failure{written.reason()};
  return std::move(sink.bytes());
}

std::uint32_t OnesComplementSum(std::span<const unsigned char> bytes, std::uint32_t sum) {
  std::uint64_t total = sum;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4)
    total += std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
             std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
  return FoldCarries(total);
}

std::size_t FitsFile::size() const {
  return header_.size() + DataUnitSize(width_ * height_);
}

std::uint32_t FitsFile::DataSum() const {
  // The data unit's 32-bit words pair the stored values two by two, so the words' sum is the
  // sum of the values in even places x 2^16 plus that of the odd ones (the fill adds nothing).
  std::uint64_t even = 0, odd = 0;
  std::size_t place = 0;
  for (std::size_t r = height_; r-- > 0;) {
    const std::uint16_t* row = pixels_.data() + r * width_;
    // A row's sums by the parity of the column fit 32 bits (at most 4096 values), which lets
    // the compiler add many columns at once.
    std::uint32_t first = 0, second = 0;
    std::size_t c = 0;
    for (; c + 1 < width_; c += 2) {
      first += Stored(row[c]);
      second += Stored(row[c + 1]);
    }
    if (c < width_) first += Stored(row[c]);
    (place % 2 == 0 ? even : odd) += first;
    (place % 2 == 0 ? odd : even) += second;
    place += width_;
  }
  return FoldCarries(FoldCarries(even) * std::uint64_t{65536} + odd);
}

Status FitsFile::Write(ByteSink& sink) const {
  // The header and the data go in pieces of about a quarter of a megabyte: one for the
  // picture of a small image, few for a large one.
  constexpr std::size_t Piece = 256 * 1024;
  std::vector<unsigned char> piece;
  piece.reserve(std::min(size(), Piece + header_.size() + 2 * width_));
  piece.assign(header_.begin(), header_.end());
  // FITS stores the bottom row first (Row); each value as a signed big-endian word after
  // BZERO 32768.
  for (std::size_t k = 0; k < height_; ++k) {
    const std::uint16_t* row = Row(k).data();
    const std::size_t at = piece.size();
    piece.resize(at + 2 * width_);
    unsigned char* out = piece.data() + at;
    for (std::size_t c = 0; c < width_; ++c) {
      const std::uint16_t stored = Stored(row[c]);
      out[2 * c] = static_cast<unsigned char>(stored >> 8);
      out[2 * c + 1] = static_cast<unsigned char>(stored & 0xff);
    }
    if (piece.size() >= Piece) {
      Status put = sink.Put(piece);
      if (!put) return put;
      piece.clear();
    }
  }
  piece.resize(piece.size() + DataUnitSize(width_ * height_) - 2 * width_ * height_, 0);
  return sink.Put(piece);
}

}  // namespace pelkar::exporter
