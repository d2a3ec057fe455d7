// ST-4 inputs of pelkar-export. The ST-4 reader is pelkar's own conversion and nothing else:
// this is the one place where an ST-4 input becomes the ST-6 image that pelkar makes of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "export/expected.h"

namespace pelkar::exporter {

/// True when the name ends in ".ST4" in any case.
bool IsSt4Name(std::string_view name);
/// True when the name ends in ".ST4" or ".ST6" in any case: the files a folder gives.
bool IsImageName(std::string_view name);

/// The ST-6 image file (its bytes) that pelkar makes of the ST-4 file at path, or pelkar's
/// reason for making none.
Expected<std::vector<unsigned char>> St6FromSt4(const std::string& path);

}  // namespace pelkar::exporter
