// SHA-256 against the published test vectors and against sha256sum on random bytes, whole and
// in pieces of every kind of size; the portable rounds and the processor's (where it has them).
#include "export/common/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexDigest(Sha256Of(Bytes(c.message))), c.digest) << c.message.size() << " bytes";
    for (const Sha256::Rounds rounds : {Sha256::Rounds::Fastest, Sha256::Rounds::Portable}) {
      SCOPED_TRACE(rounds == Sha256::Rounds::Portable ? "portable rounds" : "fastest rounds");
      Sha256 whole(rounds);
      whole.Add(Bytes(c.message));
      EXPECT_EQ(HexDigest(whole.Finish()), c.digest) << c.message.size() << " bytes";
      // The same message a byte at a time, through one hash that is used again afterwards.
      Sha256 hash(rounds);
      hash.Add("leftover");
      hash.Finish();
      for (char byte : c.message.substr(0, 100000)) hash.Add(std::string_view(&byte, 1));
      hash.Add(std::string_view(c.message).substr(std::min<std::size_t>(c.message.size(), 100000)));
      EXPECT_EQ(HexDigest(hash.Finish()), c.digest) << c.message.size() << " bytes, one by one";
    }
  }
}

#ifndef _WIN32  // sha256sum is a POSIX system's program
class Sha256Sum : public testsupport::ScratchDir {};

// Lengths about the padding's edges (55, 56, 64 bytes), about a block of 64, an ST-4 file's, an
// ST-6 file's, and in pieces of sizes that cross blocks in every way.
TEST_F(Sha256Sum, RandomBytesWholeAndInPiecesAsSha256sumSaysOfTheirFile) {
  const std::size_t lengths[] = {1,   55,  56,  57,   63,    64,    65,
                                 119, 120, 128, 1000, 31718, 65408, 100003};
  const std::size_t pieces[] = {1, 3, 63, 64, 65, 200, 4096};
  std::uint64_t seed = 0x9e3779b97f4a7c15u;
  for (std::size_t length : lengths) {
    std::string bytes(length, '\0');
    for (char& b : bytes) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      b = static_cast<char>(seed >> 24);
    }
    const std::string file = Path("random.bin");
    testsupport::WriteFile(file, bytes);
    const testsupport::RunResult sum = testsupport::RunProgram({"sha256sum", file});
    ASSERT_EQ(sum.exitCode, 0) << sum.err;
    const std::string expected = sum.out.substr(0, 64);
    EXPECT_EQ(HexDigest(Sha256Of(Bytes(bytes))), expected) << length << " bytes";
    for (std::size_t piece : pieces) {
      for (const Sha256::Rounds rounds : {Sha256::Rounds::Fastest, Sha256::Rounds::Portable}) {
        Sha256 hash(rounds);
        for (std::size_t at = 0; at < length; at += piece)
          hash.Add(std::string_view(bytes).substr(at, piece));
        EXPECT_EQ(HexDigest(hash.Finish()), expected)
            << length << " bytes in pieces of " << piece
            << (rounds == Sha256::Rounds::Portable ? ", portable rounds" : "");
      }
    }
  }
}

#endif

}  // namespace
}  // namespace pelkar::exporter
