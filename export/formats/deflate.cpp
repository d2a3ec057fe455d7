#include "export/formats/deflate.h"

#include <algorithm>
#include <cstring>

namespace pelkar::exporter {

namespace {

constexpr unsigned MaxCodeBits = 15;       // of a literal's code
constexpr unsigned MaxLengthCodeBits = 7;  // of a code length's code
constexpr std::size_t Literals = 257;      // the bytes and the end of the block
constexpr unsigned EndOfBlock = 256;
// The code lengths' code lengths go out in this order, so that the rarely used come last.
constexpr std::array<std::uint8_t, 19> LengthCodeOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// The low count bits of code in the opposite order: Huffman codes go out highest bit first.
std::uint32_t Reversed(std::uint32_t code, unsigned count) {
  std::uint32_t out = 0;
  for (unsigned k = 0; k < count; ++k, code >>= 1) out = out << 1 | (code & 1);
  return out;
}

// The canonical codes of the lengths, bits reversed for the stream.
template <std::size_t N>
std::array<std::uint32_t, N> CanonicalCodes(const std::array<std::uint8_t, N>& lengths) {
  std::array<std::uint32_t, MaxCodeBits + 1> perLength{};
  for (std::uint8_t length : lengths) ++perLength[length];
  perLength[0] = 0;
  std::array<std::uint32_t, MaxCodeBits + 1> next{};
  std::uint32_t code = 0;
  for (unsigned bits = 1; bits <= MaxCodeBits; ++bits) {
    code = (code + perLength[bits - 1]) << 1;
    next[bits] = code;
  }
  std::array<std::uint32_t, N> codes{};
  for (std::size_t s = 0; s < N; ++s)
    if (lengths[s] > 0) codes[s] = Reversed(next[lengths[s]]++, lengths[s]);
  return codes;
}

// A code length, or a run of them (16: the previous one 3 to 6 times, 17: 3 to 10 zeros, 18:
// 11 to 138 zeros), and the run's extra bits.
struct LengthSymbol {
  std::uint8_t symbol;
  std::uint8_t extra;
};

constexpr std::array<unsigned, 19> ExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 2, 3, 7};

// The code lengths as the runs that describe them.
std::size_t RunsOf(std::span<const std::uint8_t> lengths, std::array<LengthSymbol, 320>& out) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < lengths.size();) {
    const std::uint8_t value = lengths[at];
    std::size_t run = 1;
    while (at + run < lengths.size() && lengths[at + run] == value) ++run;
    at += run;
    if (value == 0) {
      for (; run >= 11; run -= std::min<std::size_t>(run, 138))
        out[count++] = {18, static_cast<std::uint8_t>(std::min<std::size_t>(run, 138) - 11)};
      if (run >= 3) {
        out[count++] = {17, static_cast<std::uint8_t>(run - 3)};
        run = 0;
      }
    } else {
      out[count++] = {value, 0};
      --run;
      for (; run >= 3; run -= std::min<std::size_t>(run, 6))
        out[count++] = {16, static_cast<std::uint8_t>(std::min<std::size_t>(run, 6) - 3)};
    }
    for (; run > 0; --run) out[count++] = {value, 0};
  }
  return count;
}

}  // namespace

std::uint32_t Adler32(std::span<const unsigned char> bytes, std::uint32_t adler) {
  constexpr std::uint32_t Modulus = 65521;
  // Over a piece of n bytes, a grows by their sum and b by n times the old a plus each byte
  // times its place from the piece's end: that form adds many bytes at once. Up to 5552 bytes
  // the weighted sum stays below 2^32, and each weight fits 16 bits.
  constexpr std::size_t Piece = 5552;
  std::uint32_t a = adler & 0xffff;
  std::uint64_t b = adler >> 16;
  const unsigned char* p = bytes.data();
  for (std::size_t left = bytes.size(); left > 0;) {
    const auto n = static_cast<std::uint32_t>(std::min(left, Piece));
    std::uint32_t sum = 0, weighted = 0;
    auto weight = static_cast<std::int16_t>(n);
    for (std::uint32_t k = 0; k < n; ++k, --weight) {
      sum += p[k];
      weighted += static_cast<std::uint32_t>(weight * static_cast<std::int16_t>(p[k]));
    }
    p += n;
    left -= n;
    b = (b + std::uint64_t{n} * a + weighted) % Modulus;
    a = (a + sum) % Modulus;
  }
  return static_cast<std::uint32_t>(b) << 16 | a;
}

void HuffmanLengths(std::span<const std::uint32_t> counts, unsigned limit,
                    std::span<std::uint8_t> lengths) {
  constexpr std::size_t Most = 288;
  std::array<std::uint32_t, Most> weights{};
  std::copy(counts.begin(), counts.end(), weights.begin());
  std::fill(lengths.begin(), lengths.end(), 0);
  // Two symbols at least: a lone code of one bit is incomplete, which some decoders refuse.
  std::size_t used = 0;
  for (std::size_t s = 0; s < counts.size(); ++s) used += weights[s] > 0 ? 1u : 0u;
  for (std::size_t s = 0; used < 2 && s < counts.size(); ++s)
    if (weights[s] == 0) weights[s] = 1, ++used;
  // The leaves in order of weight; the inner nodes come in order of weight too (two queues).
  std::array<std::uint16_t, Most> symbols{};
  std::size_t leaves = 0;
  for (std::size_t s = 0; s < counts.size(); ++s)
    if (weights[s] > 0) symbols[leaves++] = static_cast<std::uint16_t>(s);
  for (;;) {
    std::sort(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(leaves),
              [&](std::uint16_t x, std::uint16_t y) {
                return weights[x] < weights[y] || (weights[x] == weights[y] && x < y);
              });
    std::array<std::uint64_t, 2 * Most> weight{};
    std::array<std::uint16_t, 2 * Most> parent{};
    for (std::size_t k = 0; k < leaves; ++k) weight[k] = weights[symbols[k]];
    std::size_t nextLeaf = 0, nextInner = leaves, end = leaves;
    const auto lightest = [&] {
      if (nextLeaf < leaves && (nextInner == end || weight[nextLeaf] <= weight[nextInner]))
        return nextLeaf++;
      return nextInner++;
    };
    while (end < 2 * leaves - 1) {
      const std::size_t x = lightest(), y = lightest();
      weight[end] = weight[x] + weight[y];
      parent[x] = parent[y] = static_cast<std::uint16_t>(end);
      ++end;
    }
    // Depths from the root (the last node) down: a parent comes after its children.
    std::array<std::uint8_t, 2 * Most> depth{};
    unsigned deepest = 0;
    for (std::size_t k = end - 1; k-- > 0;) {
      depth[k] = static_cast<std::uint8_t>(depth[parent[k]] + 1);
      deepest = std::max<unsigned>(deepest, depth[k]);
    }
    if (deepest <= limit) {
      for (std::size_t k = 0; k < leaves; ++k) lengths[symbols[k]] = depth[k];
      return;
    }
    // Too deep: flatter weights, each halved but kept above 0, until the code fits.
    for (std::size_t k = 0; k < leaves; ++k) weights[symbols[k]] = (weights[symbols[k]] + 1) / 2;
  }
}

HuffmanDeflate::HuffmanDeflate()
    : block_(std::make_unique_for_overwrite<unsigned char[]>(BlockBytes)) {
  Reserve(2);
  out_[0] = 0x78;  // deflate with a window of 32 KiB
  out_[1] = 0x01;  // the fastest kind of compression; the pair a multiple of 31
  outSize_ = 2;
}

void HuffmanDeflate::Add(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    // A full block goes out only when more comes, so that the last one can say it is.
    if (blockSize_ == BlockBytes) Block(false);
    const std::size_t taken = std::min(bytes.size(), BlockBytes - blockSize_);
    std::memcpy(block_.get() + blockSize_, bytes.data(), taken);
    blockSize_ += taken;
    bytes = bytes.subspan(taken);
  }
}

void HuffmanDeflate::Finish() {
  Block(true);
  Reserve(5);
  AlignToByte();
  for (int k = 3; k >= 0; --k) out_[outSize_++] = static_cast<unsigned char>(adler_ >> (8 * k));
}

void HuffmanDeflate::Reserve(std::size_t more) {
  if (outSize_ + more <= outCapacity_) return;
  const std::size_t capacity = std::max(outCapacity_ * 2, outSize_ + more);
  auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
  if (outSize_ > 0) std::memcpy(grown.get(), out_.get(), outSize_);
  out_ = std::move(grown);
  outCapacity_ = capacity;
}

void HuffmanDeflate::Put(std::uint32_t bits, unsigned count) {
  bits_ |= std::uint64_t{bits} << bitCount_;
  bitCount_ += count;
  while (bitCount_ >= 8) {
    out_[outSize_++] = static_cast<unsigned char>(bits_);
    bits_ >>= 8;
    bitCount_ -= 8;
  }
}

void HuffmanDeflate::AlignToByte() {
  if (bitCount_ > 0) Put(0, 8 - bitCount_);
}

void HuffmanDeflate::Block(bool last) {
  const unsigned char* bytes = block_.get();
  const std::size_t size = blockSize_;
  blockSize_ = 0;
  adler_ = Adler32({bytes, size}, adler_);
  std::array<std::uint32_t, Literals> counts{};
  {
    std::uint32_t* c = counts.data();
    std::size_t k = 0;
    for (; k + 4 <= size; k += 4)
      ++c[bytes[k]], ++c[bytes[k + 1]], ++c[bytes[k + 2]], ++c[bytes[k + 3]];
    for (; k < size; ++k) ++c[bytes[k]];
  }
  counts[EndOfBlock] = 1;
  std::array<std::uint8_t, Literals> lengths{};
  HuffmanLengths(counts, MaxCodeBits, lengths);
  // The code lengths of the literals and of two distance codes (none is used, but a code of
  // two is what every decoder takes), as runs, and the code of those.
  std::array<std::uint8_t, Literals + 2> all{};
  std::copy(lengths.begin(), lengths.end(), all.begin());
  all[Literals] = all[Literals + 1] = 1;
  std::array<LengthSymbol, 320> runs{};
  const std::size_t runCount = RunsOf(all, runs);
  std::array<std::uint32_t, 19> runCounts{};
  for (std::size_t k = 0; k < runCount; ++k) ++runCounts[runs[k].symbol];
  std::array<std::uint8_t, 19> runLengths{};
  HuffmanLengths(runCounts, MaxLengthCodeBits, runLengths);
  std::size_t sent = LengthCodeOrder.size();
  while (sent > 4 && runLengths[LengthCodeOrder[sent - 1]] == 0) --sent;

  std::uint64_t headerBits = 3 + 5 + 5 + 4 + 3 * sent;
  for (std::size_t k = 0; k < runCount; ++k)
    headerBits += runLengths[runs[k].symbol] + ExtraBits[runs[k].symbol];
  std::uint64_t dataBits = 0;
  for (std::size_t s = 0; s < Literals; ++s) dataBits += std::uint64_t{counts[s]} * lengths[s];
  // 4 bytes for every 32 bits and a spare, 4 bytes at most before the block's bits end.
  Reserve((headerBits + dataBits) / 8 + 16 + size);
  // Stored, where the code would not make the block smaller: its bytes as they are.
  if (size <= 0xffff && headerBits + dataBits >= 8 * (size + 5) + 3) {
    Put(last ? 1 : 0, 3);
    AlignToByte();
    Put(static_cast<std::uint32_t>(size & 0xffff), 16);
    Put(static_cast<std::uint32_t>(~size & 0xffff), 16);
    if (size > 0) std::memcpy(out_.get() + outSize_, bytes, size);
    outSize_ += size;
    return;
  }

  Put((last ? 1u : 0u) | 2u << 1, 3);  // the last block or not, dynamic codes
  Put(Literals - 257, 5);
  Put(2 - 1, 5);
  Put(static_cast<std::uint32_t>(sent - 4), 4);
  for (std::size_t k = 0; k < sent; ++k) Put(runLengths[LengthCodeOrder[k]], 3);
  const std::array<std::uint32_t, 19> runCodes = CanonicalCodes(runLengths);
  for (std::size_t k = 0; k < runCount; ++k) {
    const LengthSymbol run = runs[k];
    Put(runCodes[run.symbol], runLengths[run.symbol]);
    if (ExtraBits[run.symbol] > 0) Put(run.extra, ExtraBits[run.symbol]);
  }

  // The literals: two codes of up to 15 bits each to 31 bits in hand fit 64, and whole words
  // of 32 bits go out.
  const std::array<std::uint32_t, Literals> codes = CanonicalCodes(lengths);
  std::uint64_t bits = bits_;
  unsigned count = bitCount_;
  unsigned char* out = out_.get() + outSize_;
  const auto flush = [&] {
    if (count >= 32) {
      out[0] = static_cast<unsigned char>(bits);
      out[1] = static_cast<unsigned char>(bits >> 8);
      out[2] = static_cast<unsigned char>(bits >> 16);
      out[3] = static_cast<unsigned char>(bits >> 24);
      out += 4;
      bits >>= 32;
      count -= 32;
    }
  };
  std::size_t k = 0;
  for (; k + 2 <= size; k += 2) {
    const unsigned char x = bytes[k], y = bytes[k + 1];
    bits |= std::uint64_t{codes[x]} << count;
    count += lengths[x];
    bits |= std::uint64_t{codes[y]} << count;
    count += lengths[y];
    flush();
  }
  for (; k < size; ++k) {
    bits |= std::uint64_t{codes[bytes[k]]} << count;
    count += lengths[bytes[k]];
    flush();
  }
  bits |= std::uint64_t{codes[EndOfBlock]} << count;
  count += lengths[EndOfBlock];
  flush();
  outSize_ = static_cast<std::size_t>(out - out_.get());
  bits_ = bits;
  bitCount_ = count;
  Put(0, 0);  // the whole bytes out
}

}  // namespace pelkar::exporter
