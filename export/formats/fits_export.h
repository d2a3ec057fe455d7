// The FITS file of an ST-6 image, made through CFITSIO in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/common/byte_sink.h"
#include "export/common/expected.h"
#include "export/formats/fingerprint.h"
#include "export/header/meaning.h"
#include "export/header/st6_reader.h"

namespace pelkar::exporter {

struct FitsInfo {
  std::string source;      // the input file's name, for the HISTORY card
  std::string creator;     // program name and version, for CREATOR
  MeaningOptions choices;  // the run's: the UTC offset (none: unknown), the object, the type
  InputFacts input;        // the input's: an ST-4 trailer's exposure, the file time
  std::optional<Fingerprint> fingerprint{};  // the file's (FitsFingerprintCards); none: no cards
};

/// A FITS file ready to be written: its header made, its data to come from the image's pixels
/// (which must outlive it) as they are written, so that no copy of them is held.
class FitsFile {
 public:
  /// Writes the whole file into the sink: the header, then the data unit row by row.
  Status Write(ByteSink& sink) const;
  /// The file's length in bytes.
  std::size_t size() const;
  /// The header unit as written: its cards, END, blanks to a whole 2880-byte block.
  std::span<const unsigned char> header() const { return header_; }
  /// The pixels of the data unit's row k in the order written (row 0 first: the image's
  /// bottom row, the ST-6 file's last), as unsigned values.
  std::span<const std::uint16_t> Row(std::size_t k) const {
    return pixels_.subspan((height_ - 1 - k) * width_, width_);
  }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

 private:
  friend Expected<FitsFile> PrepareFits(const St6Image&, const FitsInfo&,
                                        std::vector<std::string>*);
  std::uint32_t DataSum() const;  // the data unit's ones' complement sum
  std::vector<unsigned char> header_;
  std::span<const std::uint16_t> pixels_;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
};

/// The FITS file of the image: one primary image of unsigned 16-bit pixels (BITPIX 16, BZERO
/// 32768), rows bottom-up, the fingerprint's cards (given one) in the first block, the keywords
/// converted from the header (every value within one card), DATE, CREATOR, HISTORY, every header
/// line as COMMENT cards (72 characters a card, longer lines over several cards), and CHECKSUM and
/// DATASUM last, each card as CFITSIO writes it. Texts are printable ASCII with every other byte as
/// \xNN (see Printable: they read back to the bytes). Notes on header values that were left out or
/// cut (an invalid date, say) are added to notes when it is given.
Expected<FitsFile> PrepareFits(const St6Image& image, const FitsInfo& info,
                               std::vector<std::string>* notes = nullptr);

/// The whole FITS file of PrepareFits in memory.
Expected<std::vector<unsigned char>> MakeFits(const St6Image& image, const FitsInfo& info,
                                              std::vector<std::string>* notes = nullptr);

/// The FITS checksum of bytes (a multiple of 4 long, big-endian 32-bit words): their ones'
/// complement sum, added to sum.
std::uint32_t OnesComplementSum(std::span<const unsigned char> bytes, std::uint32_t sum = 0);

/// The HISTORY text that names the source: St4HistoryStart NAME St4HistoryEnd for an ST-4
/// input, St6HistoryStart NAME for an ST-6 one (the name Printable, over several cards when long).
inline constexpr std::string_view St4HistoryStart = "Exported from the ST-4 file ";
inline constexpr std::string_view St4HistoryEnd = " as pelkar converts it";
inline constexpr std::string_view St6HistoryStart = "Exported from the ST-6 file ";
/// The COMMENT card before the fingerprint's keywords: INPUTSHA has no room for a comment.
inline constexpr std::string_view FingerprintComment =
    "INPUTSHA: the SHA-256 of the input file's bytes, as sha256sum gives it";
/// The COMMENT card before those of the ST-6 header's lines.
inline constexpr std::string_view HeaderCommentsStart =
    "The ST-6 header, line by line (72 characters a card):";
/// The characters of a COMMENT card's text.
inline constexpr std::size_t CommentWidth = 72;

/// A text as a FITS string value within one card: printable ASCII (other bytes as \xNN), at
/// most 68 characters once each apostrophe is doubled, cut before the first character that
/// does not fit whole (an apostrophe's pair, the \xNN of a byte, the bytes of a UTF-8
/// character), trailing blanks removed. The result is the value before the doubling.
std::string CardText(std::string_view text);

/// The header line cut into the texts of its COMMENT cards.
std::vector<std::string> CommentCards(const std::string& line);

}  // namespace pelkar::exporter
