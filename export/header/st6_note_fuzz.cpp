// libFuzzer target: an ST-6 header as pelkar writes it, with any bytes in its Note (an ST-4
// trailer's note is copied in as it is). The reader must take the header and give the note back
// byte for byte; only the pair that ends a line cannot stand in a note, so it is broken up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "export/header/st6_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string note;
  for (std::size_t k = 0; k < size && note.size() < 1900; ++k) {
    const char c = static_cast<char>(data[k]);
    if (c == '\r' && !note.empty() && note.back() == '\n') continue;
    note += c;
  }
  std::string header = "ST-6 Image\n\rHeight = 2\n\rWidth = 3\n\rNote = Converted ST-4 Image. ";
  header += note;
  header += "\n\rExposure = 30\n\rEnd\n\r\x1a";
  header.resize(2048 + 12, '\0');
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(header.data()),
                                             header.size());
  const pelkar::exporter::Expected<pelkar::exporter::St6Image> image =
      pelkar::exporter::ReadSt6(bytes);
  if (!image || image->header.note != note || image->header.exposure != 30u ||
      image->header.lines.size() != 6 || image->header.height != 2 || image->header.width != 3)
    std::abort();
  return 0;
}
