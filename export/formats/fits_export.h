// The FITS file of an ST-6 image, made through CFITSIO in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/common/expected.h"
#include "export/header/st6_reader.h"

namespace pelkar::exporter {

struct FitsInfo {
  std::string source;                   // the ST-6 file's name, for the HISTORY card
  std::string creator;                  // program name and version, for CREATOR
  std::optional<int> utcOffsetMinutes;  // local time minus UTC; none: the offset is unknown
};

/// The whole FITS file: one primary image of unsigned 16-bit pixels (BITPIX 16, BZERO 32768),
/// rows bottom-up, the keywords converted from the header (every value within one card),
/// DATE, CREATOR, HISTORY, every header line as COMMENT cards (72 characters a card, longer
/// lines over several cards), and CHECKSUM and DATASUM last. Notes on header values that were
/// left out (an invalid date, say) are added to notes when it is given.
Expected<std::vector<unsigned char>> MakeFits(const St6Image& image, const FitsInfo& info,
                                              std::vector<std::string>* notes = nullptr);

/// A text as a FITS string value within one card: printable ASCII (other bytes as \xNN), at
/// most 68 characters once each apostrophe is doubled, cut before the first character that
/// does not fit whole (an apostrophe's pair, the \xNN of a byte, the bytes of a UTF-8
/// character), trailing blanks removed. The result is the value before the doubling.
std::string CardText(std::string_view text);

/// The header line cut into the texts of its COMMENT cards.
std::vector<std::string> CommentCards(const std::string& line);

}  // namespace pelkar::exporter
