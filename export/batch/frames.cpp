/*
 * Packs a frame's head with shifts and unpacks it with the mirrored shifts, so the byte order does
 * not depend on the host; the offsets 0, 4 and 12 have to agree in both functions.
 */
#include "export/batch/frames.h"

namespace pelkar::exporter {

namespace {

constexpr std::uint32_t LastOfBatch = 1u << 31;

}  // namespace

std::string FrameBytes(std::uint64_t tag, std::string_view payload, std::size_t files, bool last) {
  std::string frame(FrameHead, '\0');
  const auto size = static_cast<std::uint32_t>(payload.size());
  // Two files on a batch's last answer give 0x80000002, sent as the bytes 02 00 00 80.
  const std::uint32_t word =
      static_cast<std::uint32_t>(files & 0xffffu) | (last ? LastOfBatch : 0u);
  for (int k = 0; k < 4; ++k) {
    frame[static_cast<std::size_t>(k)] = static_cast<char>(size >> (8 * k));
    frame[static_cast<std::size_t>(12 + k)] = static_cast<char>(word >> (8 * k));
  }
  for (int k = 0; k < 8; ++k)
    frame[static_cast<std::size_t>(4 + k)] = static_cast<char>(tag >> (8 * k));
  frame.append(payload);
  return frame;
}

FrameHeader ReadFrameHead(const char* at) {
  // Unsigned, so that a byte from 0x80 up does not spread its sign into the higher bits.
  const auto* head = reinterpret_cast<const unsigned char*>(at);
  FrameHeader h;
  std::uint32_t word = 0;
  for (int k = 0; k < 4; ++k) {
    h.size |= std::uint32_t{head[k]} << (8 * k);
    word |= std::uint32_t{head[12 + k]} << (8 * k);
  }
  for (int k = 0; k < 8; ++k) h.tag |= std::uint64_t{head[4 + k]} << (8 * k);
  h.last = (word & LastOfBatch) != 0;
  h.files = word & 0xffffu;
  return h;
}

}  // namespace pelkar::exporter
