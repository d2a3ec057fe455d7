// The frames that cross a worker's channel, on every host: a head of 16 bytes (the payload's
// length, 4 bytes; the tag, 8 bytes; the count of staged files sent with it and the mark of a
// batch's last answer, 4 bytes: the count in the low 16 bits, the mark in the top one; low
// bytes first), then the payload. Where the channel carries descriptors (a POSIX socket), they
// ride on the frame's first byte; where it does not (a Windows pipe), the values of the handles
// follow the payload, 8 bytes each, for the program to take out of the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelkar::exporter {

inline constexpr std::size_t FrameHead = 16;
/// The most staged files sent with one frame (what a POSIX socket passes with one message).
inline constexpr std::size_t MaxFdsPerFrame = 253;
/// The longest payload taken: anything longer is a channel out of step.
inline constexpr std::uint32_t MaxFramePayload = 1u << 28;

/// What a frame's head says.
struct FrameHeader {
  std::uint32_t size = 0;  // of the payload
  std::uint64_t tag = 0;
  std::size_t files = 0;  // staged files sent with it
  bool last = false;      // the last answer of a batch
};

/// A frame's head and payload.
std::string FrameBytes(std::uint64_t tag, std::string_view payload, std::size_t files = 0,
                       bool last = false);
/// The head read back from its FrameHead bytes.
FrameHeader ReadFrameHead(const char* head);

}  // namespace pelkar::exporter
