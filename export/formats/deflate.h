// A zlib stream of literals alone: no string matching, each block of the message Huffman-coded
// with a code of its own (or stored, where that is smaller). For the PNG pictures, whose noise
// leaves string matching almost nothing to find, this is zlib's Huffman-only strategy at a
// fraction of its cost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pelkar::exporter {

/// Compresses a message given in pieces into a zlib stream (RFC 1950 around RFC 1951 blocks).
/// The stream's bytes appear in output() as they are made; the caller takes them at any time.
class HuffmanDeflate {
 public:
  /// The most bytes of the message in one block, with one code.
  static constexpr std::size_t BlockBytes = std::size_t{1} << 16;

  HuffmanDeflate();
  /// Appends the bytes to the message.
  void Add(std::span<const unsigned char> bytes);
  /// Ends the message: the last block and the checksum go out.
  void Finish();
  /// The stream's bytes made and not yet taken.
  std::span<const unsigned char> output() const { return {out_.get(), outSize_}; }
  /// Forgets the bytes of output(), once the caller has them.
  void TakeOutput() { outSize_ = 0; }

 private:
  void Block(bool last);
  void Reserve(std::size_t more);
  void Put(std::uint32_t bits, unsigned count);
  void AlignToByte();

  std::unique_ptr<unsigned char[]> block_;  // the message's bytes of the block to come
  std::size_t blockSize_ = 0;
  std::unique_ptr<unsigned char[]> out_;
  std::size_t outSize_ = 0;
  std::size_t outCapacity_ = 0;
  std::uint64_t bits_ = 0;  // bits not yet in out_, the first in the lowest place
  unsigned bitCount_ = 0;   // how many, fewer than 8 between calls
  std::uint32_t adler_ = 1;
};

/// The Adler-32 checksum of the bytes, continued from adler (1 for a new message).
std::uint32_t Adler32(std::span<const unsigned char> bytes, std::uint32_t adler = 1);

/// The lengths of a Huffman code for symbols that occur counts[s] times (0: no code), none
/// longer than limit (up to 15), into lengths; at least two symbols get a code (a symbol that
/// does not occur, where fewer do), as every decoder accepts. At most 288 symbols.
void HuffmanLengths(std::span<const std::uint32_t> counts, unsigned limit,
                    std::span<std::uint8_t> lengths);

}  // namespace pelkar::exporter
