// libFuzzer target: arbitrary bytes to the ST-6 header reader and the whole-file reader.
#include <cstddef>
#include <cstdint>
#include <span>

#include "export/header/st6_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> bytes(data, size);
  pelkar::exporter::Expected<pelkar::exporter::St6Header> header =
      pelkar::exporter::ReadSt6Header(bytes);
  if (header) {
    // What the reader accepts is in range and its lines lie within the header.
    if (header->height < 1 || header->height > 4096 || header->width < 1 || header->width > 4096 ||
        header->lines.empty())
      __builtin_trap();
    std::size_t text = 0;
    for (const auto& line : header->lines) text += line.text.size() + 2;
    if (text > pelkar::exporter::St6HeaderSize) __builtin_trap();
  } else if (header.reason().empty()) {
    __builtin_trap();
  }
  pelkar::exporter::Expected<pelkar::exporter::St6Image> image = pelkar::exporter::ReadSt6(bytes);
  if (image && image->pixels.size() * 2 + pelkar::exporter::St6HeaderSize != size) __builtin_trap();
  return 0;
}
