// SHA-256 of a message given whole or in pieces: the fingerprint of an input's bytes that
// `sha256sum` checks. Portable standard C++, and on an x86-64 processor with the SHA
// instructions the rounds of those (chosen when the program runs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelkar::exporter {

/// The 32 bytes of a SHA-256 digest.
using Sha256Digest = std::array<unsigned char, 32>;

/// The hash of a message whose bytes come in any number of pieces of any size.
class Sha256 {
 public:
  /// Which rounds compress the blocks: the fastest this processor has, or the portable ones.
  enum class Rounds : std::uint8_t { Fastest, Portable };
  explicit Sha256(Rounds rounds = Rounds::Fastest);
  /// Appends the bytes to the message.
  void Add(std::span<const unsigned char> bytes);
  /// Appends the text's bytes to the message.
  void Add(std::string_view text);
  /// The digest of the message added so far; the hash then starts a new, empty message.
  Sha256Digest Finish();

 private:
  static constexpr std::array<std::uint32_t, 8> Start = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                                         0xa54ff53a, 0x510e527f, 0x9b05688c,
                                                         0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint32_t, 8> state_ = Start;
  std::array<unsigned char, 64> block_{};  // the bytes of a block not yet whole
  std::size_t filled_ = 0;                 // how many of them there are
  std::uint64_t length_ = 0;               // the message's bytes so far
  bool instructions_ = false;              // the processor's SHA instructions compress
};

/// The digest of the bytes as one message.
Sha256Digest Sha256Of(std::span<const unsigned char> bytes);

/// The digest as 64 lower-case hexadecimal digits, as `sha256sum` prints it.
std::string HexDigest(const Sha256Digest& digest);

}  // namespace pelkar::exporter
