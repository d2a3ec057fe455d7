// Feeds arbitrary bytes as the ST-4 file to the whole conversion, through ConvertInMemory: the
// program's own steps, reports and exit codes, on the memory host.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "driver/convert_in_memory.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

constexpr size_t PixelBytes = 165 * 192;
constexpr size_t HeaderBytes = 2048;
constexpr std::string_view Saved = "\r\n  Image saved as FUZZ.ST6\r\n";
constexpr std::string_view TooShort = "\r\n\r\n  Error: File \"FUZZ.ST4\" is too short.\r\n\r\n";

// The header: 25 text lines, each ended by LF CR (the note may hold an LF of its own, never a CR
// or the mark), then the end-of-file mark and zeros to 2048 bytes.
void CheckHeader(const uint8_t* header) {
  size_t mark = 0;
  while (mark < HeaderBytes && header[mark] != 26) ++mark;
  Check(mark < HeaderBytes, "the header has its end-of-file mark");
  Check(std::memcmp(header, "ST-6 Image\n\r", 12) == 0, "the header starts with its title");
  Check(mark >= 5 && std::memcmp(header + mark - 5, "End\n\r", 5) == 0, "the header ends with End");
  int lineEnds = 0;
  for (size_t k = 0; k < mark; ++k) {
    if (header[k] != '\r') continue;
    Check(k > 0 && header[k - 1] == '\n', "a CR only after an LF");
    ++lineEnds;
  }
  Check(lineEnds == 25, "the header has 25 lines");
  for (size_t k = mark + 1; k < HeaderBytes; ++k) Check(header[k] == 0, "zeros after the mark");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pelkar::driver::InMemoryResult r = pelkar::driver::ConvertInMemory("FUZZ.ST4", {data, size});
  Check(r.exitCode == 0 || r.exitCode == 1, "the exit code is 0 or 1");
  Check(r.wroteSt6 == (r.exitCode == 0), "an image is written exactly when the run succeeds");
  if (size < PixelBytes) Check(r.console == TooShort, "a short file is reported too short");
  if (!r.wroteSt6) {
    Check(r.st6.empty(), "no image, no bytes");
    return 0;
  }
  Check(r.console == Saved, "the success report");
  Check(r.st6Name == "FUZZ.ST6", "the image's name");
  Check(r.st6.size() == HeaderBytes + 2 * PixelBytes, "the image's size");
  CheckHeader(r.st6.data());
  const uint8_t* words = r.st6.data() + HeaderBytes;
  for (size_t k = 0; k < PixelBytes; ++k)
    Check(words[2 * k] == 0 && words[2 * k + 1] == data[k], "each pixel is its byte times 256");
  return 0;
}
