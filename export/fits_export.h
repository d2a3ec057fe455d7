// The FITS file of an ST-6 image, made through CFITSIO in memory.
#pragma once

#include <string>
#include <vector>

#include "export/expected.h"
#include "export/st6_reader.h"

namespace pelkar::exporter {

struct FitsInfo {
  std::string source;   // the ST-6 file's name, for the HISTORY card
  std::string creator;  // program name and version, for CREATOR
};

/// The whole FITS file: one primary image of unsigned 16-bit pixels (BITPIX 16, BZERO 32768),
/// rows bottom-up, the keywords converted from the header, DATE, CREATOR, HISTORY, and every
/// header line as COMMENT cards (72 characters a card, longer lines over several cards).
Expected<std::vector<unsigned char>> MakeFits(const St6Image& image, const FitsInfo& info);

/// DATE-OBS ("yyyy-mm-ddThh:mm:ss" or "yyyy-mm-dd") from the header's Date (mm/dd/yy, years
/// 80 to 99 in the 1900s, the others in the 2000s) and Time; empty for the placeholder
/// 01/01/80 00:00:00 and for a date that does not parse.
std::string ObservationDate(const St6Header& header);

/// The header line cut into the texts of its COMMENT cards.
std::vector<std::string> CommentCards(const std::string& line);

}  // namespace pelkar::exporter
