// The literal-only zlib stream, read back by zlib itself; its codes, and its size beside
// zlib's own Huffman-only strategy.
#include "export/formats/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace pelkar::exporter {
namespace {

using Bytes = std::vector<unsigned char>;

// The stream of the message given in pieces of the sizes in turn (the last one repeated).
Bytes Compressed(const Bytes& message, const std::vector<std::size_t>& pieces) {
  HuffmanDeflate deflate;
  Bytes stream;
  std::size_t at = 0;
  for (std::size_t k = 0; at < message.size(); ++k) {
    // With pieces {1, 193} the sizes run 1, 193, 193 and so on, the last cut to what remains. The
    // list must not be empty and its last size must not be 0, or at could stop short of the end
    // for good.
    const std::size_t size = std::min(pieces[std::min(k, pieces.size() - 1)], message.size() - at);
    deflate.Add({message.data() + at, size});
    at += size;
    // Taken now and then, as the picture's chunks take it.
    if (k % 3 == 0) {
      stream.insert(stream.end(), deflate.output().begin(), deflate.output().end());
      deflate.TakeOutput();
    }
  }
  deflate.Finish();
  stream.insert(stream.end(), deflate.output().begin(), deflate.output().end());
  return stream;
}

// What zlib reads from the stream: the message, or why not.
std::string Inflated(const Bytes& stream, Bytes& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "inflateInit";
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  unsigned char buffer[4096];
  int result = Z_OK;
  // A stream cut short ends the loop as well: once no input is left and no more bytes can be made,
  // inflate returns Z_BUF_ERROR. Z_STREAM_END comes only after the Adler-32 trailer has matched.
  while (result == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  const std::size_t left = z.avail_in;
  inflateEnd(&z);
  if (result != Z_STREAM_END)
    return std::string("inflate: ") + (z.msg ? z.msg : "") + " (" + std::to_string(result) + ")";
  if (left != 0) return std::to_string(left) + " bytes after the stream's end";
  return "";
}

std::uint32_t Next(std::uint32_t& seed) {
  // The lowest bit of this sequence merely alternates, as multiplier and increment are both odd,
  // so the low eight bits are dropped. A fixed seed gives the same bytes on each run.
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// What the pictures give after the Average filter: small differences around 0, mostly.
Bytes FilteredNoise(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (unsigned char& b : bytes) {
    // Two draws of 0 to 8, less 8, give -8 to 8, with 0 the likeliest at 9 pairs of 81. The cast
    // wraps a negative value, so -3 becomes 253.
    const int d = static_cast<int>(Next(seed) % 9) + static_cast<int>(Next(seed) % 9) - 8;
    b = static_cast<unsigned char>(d);
  }
  return bytes;
}

TEST(HuffmanDeflate, ZlibReadsBackEveryKindOfMessage) {
  constexpr std::size_t Block = HuffmanDeflate::BlockBytes;
  Bytes random(3 * Block + 7);
  std::uint32_t seed = 9;
  for (unsigned char& b : random) b = static_cast<unsigned char>(Next(seed));
  // Counts that grow as the Fibonacci numbers: a plain Huffman code would be 30 bits deep.
  Bytes skewed;
  // b takes the next sum and a the old b, so the runs are 1, 1, 2, 3, 5 bytes and so on, 2178308
  // in all. The first 65536 bytes already hold 22 whole runs and part of the 23rd, enough to push
  // a plain code past deflate's 15 bits.
  for (std::size_t s = 0, a = 1, b = 1; s < 30; ++s, b = a + b, a = b - a)
    skewed.insert(skewed.end(), a, static_cast<unsigned char>(s));
  Bytes text;
  for (const char* word : {"the ", "sky ", "at ", "20 % ", "grey "})
    for (int k = 0; k < 500; ++k) text.insert(text.end(), word, word + std::strlen(word));
  struct Case {
    const char* what;
    Bytes message;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one byte", {42}},
      {"one value many times", Bytes(5000, 7)},
      {"two values", {0, 255, 0, 0, 255}},
      {"every byte once",
       [] {
         Bytes b(256);
         std::iota(b.begin(), b.end(), 0);
         return b;
       }()},
      {"random bytes over four blocks (stored)", random},
      {"counts that need the length limit", skewed},
      {"text", text},
      {"filtered noise of a block less one", FilteredNoise(Block - 1, 1)},
      {"filtered noise of a block", FilteredNoise(Block, 2)},
      {"filtered noise of a block and one", FilteredNoise(Block + 1, 3)},
      {"filtered noise of 4096 x 4096 rows", FilteredNoise(4097 * 300, 4)},
  };
  for (const Case& c : cases) {
    // The message comes whole, then in small pieces, then so that a piece of 2 straddles the
    // block's edge: after 65535 bytes, its first byte fills the block and its second belongs to
    // the next.
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{c.message.size() + 1}, std::vector<std::size_t>{1, 193},
          std::vector<std::size_t>{Block - 1, 2}}) {
      const Bytes stream = Compressed(c.message, pieces);
      Bytes back;
      const std::string failure = Inflated(stream, back);
      ASSERT_EQ(failure, "") << c.what << ", in pieces of " << pieces[0];
      ASSERT_EQ(back, c.message) << c.what << ", in pieces of " << pieces[0];
    }
  }
}

TEST(HuffmanDeflate, CodesAreCompleteAndWithinTheirLimit) {
  std::vector<std::uint32_t> fibonacci(40);
  // The 40th number is 102334155, below the cap of 1u << 30, and the sum of the 40, 267914295,
  // fits in 32 bits.
  for (std::size_t s = 0, a = 1, b = 1; s < fibonacci.size(); ++s, b = a + b, a = b - a)
    fibonacci[s] = static_cast<std::uint32_t>(std::min<std::size_t>(a, 1u << 30));
  struct Case {
    const char* what;
    std::vector<std::uint32_t> counts;
    unsigned limit;
  };
  const Case cases[] = {
      {"Fibonacci counts, 15 bits", fibonacci, 15},
      {"Fibonacci counts, 7 bits",
       std::vector<std::uint32_t>(fibonacci.begin(), fibonacci.begin() + 19), 7},
      {"equal counts", std::vector<std::uint32_t>(257, 10), 15},
      {"one symbol", {0, 0, 5}, 15},
      {"none", std::vector<std::uint32_t>(19, 0), 7},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> lengths(c.counts.size());
    HuffmanLengths(c.counts, c.limit, lengths);
    double kraft = 0;
    int coded = 0;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      ASSERT_LE(lengths[s], c.limit) << c.what;
      if (c.counts[s] > 0) {
        ASSERT_GT(lengths[s], 0) << c.what << ": symbol " << s;
      }
      // A length n takes 1/2^n of the code space: lengths 1, 2, 2 give 0.5 + 0.25 + 0.25 = 1. Less
      // than 1 leaves bit patterns without a symbol, more than 1 cannot be decoded. Such powers of
      // two add exactly in a double, so comparing with 1.0 needs no tolerance.
      if (lengths[s] > 0) kraft += 1.0 / (1u << lengths[s]), ++coded;
    }
    EXPECT_GE(coded, 2) << c.what;
    EXPECT_EQ(kraft, 1.0) << c.what << ": every code complete";
  }
}

TEST(HuffmanDeflate, Adler32AsZlibReckonsIt) {
  const Bytes noise = FilteredNoise(20000, 5);
  // 5552 is the longest run whose sums fit 32 bits before they must be reduced modulo 65521: at
  // worst 255 * 5552 * 5553 / 2 + 5553 * 65520 = 4294690200, and one byte more can pass 2^32.
  for (std::size_t size : {0u, 1u, 3u, 5551u, 5552u, 5553u, 20000u}) {
    const std::uint32_t zlib =
        static_cast<std::uint32_t>(adler32(1, noise.data(), static_cast<uInt>(size)));
    EXPECT_EQ(Adler32({noise.data(), size}), zlib) << size;
    // Continued from a part.
    EXPECT_EQ(
        Adler32({noise.data() + size / 3, size - size / 3}, Adler32({noise.data(), size / 3})),
        zlib);
  }
  // Bytes of 255 make the two sums grow fastest, so a reduction that came too late would show
  // here.
  const Bytes all(100000, 255);
  EXPECT_EQ(Adler32(all),
            static_cast<std::uint32_t>(adler32(1, all.data(), static_cast<uInt>(all.size()))));
}

TEST(HuffmanDeflate, AsSmallAsZlibsHuffmanOnlyStrategyWithinAPerCent) {
  for (std::size_t size : {std::size_t{36863}, std::size_t{1} << 20}) {
    const Bytes noise = FilteredNoise(size, 6);
    const Bytes ours = Compressed(noise, {193});
    // A single deflate call with Z_FINISH reaches Z_STREAM_END only if the whole stream fits,
    // hence a buffer of the bound's size; total_out later replaces the bound with the bytes really
    // used.
    uLongf zlibSize = compressBound(static_cast<uLong>(size));
    Bytes theirs(zlibSize);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_HUFFMAN_ONLY), Z_OK);
    z.next_in = const_cast<Bytef*>(noise.data());
    z.avail_in = static_cast<uInt>(size);
    z.next_out = theirs.data();
    z.avail_out = static_cast<uInt>(theirs.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    zlibSize = z.total_out;
    deflateEnd(&z);
    EXPECT_LE(static_cast<double>(ours.size()), 1.01 * static_cast<double>(zlibSize))
        << size << " bytes: " << ours.size() << " against zlib's " << zlibSize;
  }
}

}  // namespace
}  // namespace pelkar::exporter
