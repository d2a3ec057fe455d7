#include "export/common/sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define PELKAR_SHA_INSTRUCTIONS 1
#endif

namespace pelkar::exporter {

namespace {

constexpr std::array<std::uint32_t, 64> RoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t BigEndianWord(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         std::uint32_t{at[3]};
}

// Round i of 64 over the working words v (named a to h from v[-i mod 8] on, so that no word
// moves) and the schedule's window w of 16 words, which round i first extends to word i.
// Every index is known when compiled: the words can live in registers.
template <int I>
inline void Step(std::uint32_t* v, std::uint32_t* w) {
  constexpr int J = I & 15;
  if constexpr (I >= 16) {
    const std::uint32_t early = w[(J + 1) & 15], late = w[(J + 14) & 15];
    const std::uint32_t sigma0 = std::rotr(early ^ std::rotr(early, 11), 7) ^ (early >> 3);
    const std::uint32_t sigma1 = std::rotr(late ^ std::rotr(late, 2), 17) ^ (late >> 10);
    w[J] += sigma0 + w[(J + 9) & 15] + sigma1;
  }
  const std::uint32_t a = v[(8 - I % 8) % 8], b = v[(9 - I % 8) % 8], c = v[(10 - I % 8) % 8];
  std::uint32_t& d = v[(11 - I % 8) % 8];
  const std::uint32_t e = v[(12 - I % 8) % 8], f = v[(13 - I % 8) % 8], g = v[(14 - I % 8) % 8];
  std::uint32_t& h = v[(15 - I % 8) % 8];
  const std::uint32_t sigma1 = std::rotr(e ^ std::rotr(e ^ std::rotr(e, 14), 5), 6);
  const std::uint32_t choose = g ^ (e & (f ^ g));
  const std::uint32_t first = h + sigma1 + choose + RoundConstants[I] + w[J];
  const std::uint32_t sigma0 = std::rotr(a ^ std::rotr(a ^ std::rotr(a, 9), 11), 2);
  const std::uint32_t majority = b ^ ((a ^ b) & (b ^ c));
  d += first;
  h = first + sigma0 + majority;
}

// Runs the compression over count whole blocks of 64 bytes, its 64 rounds I written out.
template <int... I>
void CompressRounds(std::array<std::uint32_t, 8>& state, const unsigned char* blocks,
                    std::size_t count, std::integer_sequence<int, I...>) {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[16];
    for (int j = 0; j < 16; ++j) w[j] = BigEndianWord(blocks + 4 * j);
    std::uint32_t v[8];
    for (std::size_t n = 0; n < 8; ++n) v[n] = state[n];
    (Step<I>(v, w), ...);
    for (std::size_t n = 0; n < 8; ++n) state[n] += v[n];
  }
}

void Compress(std::array<std::uint32_t, 8>& state, const unsigned char* blocks, std::size_t count) {
  CompressRounds(state, blocks, count, std::make_integer_sequence<int, 64>());
}

#ifdef PELKAR_SHA_INSTRUCTIONS
// True when the processor has the SHA instructions and the SSSE3 and SSE4.1 ones they go with.
bool HaveShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c >> 9 & 1) == 0 || (c >> 19 & 1) == 0) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b >> 29 & 1) != 0;
}

// The compression by the processor's SHA instructions: the state as the two words ABEF and
// CDGH that they take, four rounds a step (two instructions of two rounds), the schedule's
// next four words from the four before.
__attribute__((target("sha,ssse3,sse4.1"))) void CompressByInstructions(
    std::array<std::uint32_t, 8>& state, const unsigned char* blocks, std::size_t count) {
  const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The words from the highest lane down.
  const __m128i cdab =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data())), 0xB1);
  const __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data() + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    __m128i w[4];
    for (int g = 0; g < 4; ++g)
      w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)),
                              byteOrder);
    for (int g = 0; g < 16; ++g) {
      __m128i& words = w[g & 3];
      if (g >= 4) {
        // w[t-16] + s0(w[t-15]), + w[t-7], + s1(w[t-2]) for the four words t of step g.
        const __m128i& last = w[(g - 1) & 3];
        words = _mm_sha256msg1_epu32(words, w[(g - 3) & 3]);
        words = _mm_add_epi32(words, _mm_alignr_epi8(last, w[(g - 2) & 3], 4));
        words = _mm_sha256msg2_epu32(words, last);
      }
      const __m128i message = _mm_add_epi32(
          words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundConstants.data() + 4 * g)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0E));
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

// The processor's SHA instructions, where it has them and they are asked for.
bool UseInstructions(Sha256::Rounds rounds) {
#ifdef PELKAR_SHA_INSTRUCTIONS
  static const bool have = HaveShaInstructions();
  return have && rounds == Sha256::Rounds::Fastest;
#else
  (void)rounds;
  return false;
#endif
}

void CompressBlocks(bool instructions, std::array<std::uint32_t, 8>& state,
                    const unsigned char* blocks, std::size_t count) {
#ifdef PELKAR_SHA_INSTRUCTIONS
  if (instructions) {
    CompressByInstructions(state, blocks, count);
    return;
  }
#else
  (void)instructions;
#endif
  Compress(state, blocks, count);
}

}  // namespace

Sha256::Sha256(Rounds rounds) : instructions_(UseInstructions(rounds)) {}

void Sha256::Add(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return;
  length_ += bytes.size();
  if (filled_ > 0) {
    const std::size_t taken = std::min(bytes.size(), block_.size() - filled_);
    std::memcpy(block_.data() + filled_, bytes.data(), taken);
    filled_ += taken;
    bytes = bytes.subspan(taken);
    if (filled_ < block_.size()) return;
    CompressBlocks(instructions_, state_, block_.data(), 1);
    filled_ = 0;
  }
  const std::size_t whole = bytes.size() / 64;
  if (whole > 0) CompressBlocks(instructions_, state_, bytes.data(), whole);
  bytes = bytes.subspan(whole * 64);
  std::copy(bytes.begin(), bytes.end(), block_.begin());
  filled_ = bytes.size();
}

void Sha256::Add(std::string_view text) {
  Add(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

Sha256Digest Sha256::Finish() {
  // The padding: a one bit, zeros up to 8 bytes before a block's end, the length in bits.
  const std::uint64_t bits = length_ * 8;
  block_[filled_++] = 0x80;
  if (filled_ > 56) {
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(filled_), block_.end(), 0);
    CompressBlocks(instructions_, state_, block_.data(), 1);
    filled_ = 0;
  }
  std::fill(block_.begin() + static_cast<std::ptrdiff_t>(filled_), block_.begin() + 56, 0);
  for (int k = 0; k < 8; ++k)
    block_[56 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(bits >> (56 - 8 * k));
  CompressBlocks(instructions_, state_, block_.data(), 1);
  Sha256Digest digest{};
  for (std::size_t n = 0; n < 8; ++n)
    for (std::size_t k = 0; k < 4; ++k)
      digest[4 * n + k] = static_cast<unsigned char>(state_[n] >> (24 - 8 * k));
  *this = Sha256(instructions_ ? Rounds::Fastest : Rounds::Portable);
  return digest;
}

Sha256Digest Sha256Of(std::span<const unsigned char> bytes) {
  Sha256 hash;
  hash.Add(bytes);
  return hash.Finish();
}

std::string HexDigest(const Sha256Digest& digest) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    text += Hex[byte >> 4];
    text += Hex[byte & 15];
  }
  return text;
}

}  // namespace pelkar::exporter
