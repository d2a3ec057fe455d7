// ST-4 inputs of pelkar-export. The ST-4 reader is pelkar's own conversion and nothing else:
// this is the one place where an ST-4 input becomes the ST-6 image that pelkar makes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/common/expected.h"

namespace pelkar::exporter {

/// True when the name ends in ".ST4" in any case.
bool IsSt4Name(std::string_view name);
/// True when the name ends in ".ST6" in any case.
bool IsSt6Name(std::string_view name);
/// True when the name ends in ".ST4" or ".ST6" in any case: the files a folder gives.
bool IsImageName(std::string_view name);

/// The longest ST-4 file read: far more than the pixels and any real trailer.
inline constexpr std::size_t MaxSt4File = 16u << 20;

/// pelkar's console report as one line: its lines trimmed and joined by blanks, the empty ones
/// and the "Error:" label left out.
std::string PelkarReport(std::string_view console);

/// What pelkar makes of an ST-4 file: its ST-6 image file, and the trailer's exposure as pelkar
/// reads it (32 bits, in hundredths of a second; the ST-6 header holds its low 16 bits).
struct St4Conversion {
  std::vector<unsigned char> st6;
  std::int32_t trailerExposure = 0;
};

/// The ST-6 image file (its bytes) that pelkar makes of the ST-4 file of these bytes (at most
/// MaxSt4File), converted in memory by pelkar's own steps; or the reason it makes none:
/// "pelkar refuses it: " and pelkar's report, which names the file as name. Not thread-safe,
/// as the conversion.
Expected<St4Conversion> St6FromSt4(const std::string& name, std::span<const unsigned char> st4);

}  // namespace pelkar::exporter
