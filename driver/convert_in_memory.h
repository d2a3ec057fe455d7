// One conversion as a call: pelkar's own steps, on the memory host (services/host_memory.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pelkar::driver {

/// What one conversion in memory gave: the ST-6 file's bytes (empty when none was written), the
/// console bytes, the exit code, the name the ST-6 file took in the memory host's table, and the
/// trailer's exposure as read (32 bits; the ST-6 header keeps its low 16).
struct InMemoryResult {
  std::span<const std::uint8_t> st6;
  bool wroteSt6;
  std::string_view console;
  int exitCode;
  std::string_view st6Name;
  std::int32_t trailerExposure;
};

/// Runs pelkar's steps on these bytes as the ST-4 file named `inputName` (as given on the command
/// line): the bytes are the file that pelkar opens for that argument (such as "ANDROMED.ST4" for
/// "ANDROMEDA.ST4"), so the name changes the reports and the output's name but not the image.
/// The views stay valid until the next call. The bytes are read in place and nothing is taken
/// from the heap. Not thread-safe: the program-wide variables and the memory host serve one
/// conversion at a time.
InMemoryResult ConvertInMemory(std::string_view inputName, std::span<const std::uint8_t> st4);

}  // namespace pelkar::driver
