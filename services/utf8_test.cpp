/*
 * Feeds byte strings to the decoder in pieces, as separate writes would, and compares the joined
 * UTF-16 with what is expected. The encoder is tested one character at a time, and its bytes go
 * back through the same Decode helper to show that valid characters survive the round trip and
 * lone surrogates do not.
 */
#include "services/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace services {
namespace {

// Decodes the pieces one write at a time through one carry, then ends the stream.
std::u16string Decode(const std::vector<std::string>& pieces) {
  Utf8Carry carry{};
  std::u16string units;
  for (const std::string& piece : pieces) {
    // The extra unit keeps the buffer from being empty when a piece is empty.
    std::vector<char16_t> out(Utf16Room(piece.size()) + 1, u'#');
    size_t made = Utf8ToUtf16(carry, piece.data(), piece.size(), out.data());
    EXPECT_LE(made, Utf16Room(piece.size()));
    units.append(out.data(), made);
  }
  char16_t last = 0;
  // A start still held after the last piece adds one U+FFFD; otherwise nothing is added.
  if (EndUtf8(carry, &last) == 1) units += last;
  return units;
}

TEST(Utf8ToUtf16Test, CharactersCutAcrossWritesAreWholeAndInvalidBytesAreReplacements) {
  // Replacements are counted per rejected byte: in 0xE0 0x80 0x80 the second byte cannot follow
  // the first, so the start and then each stray continuation give one, three in all. A valid start
  // cut short, such as 0xE2 0x82, gives just one for both bytes.
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::u16string units;
  } cases[] = {
      {"ASCII", {"M51.ST6\r\n"}, u"M51.ST6\r\n"},
      {"two bytes", {"M\xc3\xbcller"}, u"M\u00fcller"},
      {"two bytes cut", {"M\xc3", "\xbcller"}, u"M\u00fcller"},
      {"three bytes cut twice", {"\xe4", "\xb8", "\xad"}, u"\u4e2d"},
      {"four bytes cut at each byte", {"\xf0", "\x9f", "\x98", "\x80!"}, u"\U0001F600!"},
      {"four bytes whole", {"\xf0\x9f\x98\x80"}, u"\U0001F600"},
      {"empty writes between", {"\xce", "", "\xa9"}, u"\u03a9"},
      {"a byte that never starts one", {"a\xff" "b"}, u"a\ufffdb"},
      {"a lone continuation", {"\x80x"}, u"\ufffdx"},
      {"overlong", {"\xc0\x80"}, u"\ufffd\ufffd"},
      {"overlong three bytes", {"\xe0\x80\x80"}, u"\ufffd\ufffd\ufffd"},
      {"a surrogate's form", {"\xed\xa0\x80"}, u"\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", {"\xf4\x90\x80\x80"}, u"\ufffd\ufffd\ufffd\ufffd"},
      {"cut short by ASCII", {"\xe2\x82", "A"}, u"\ufffdA"},
      {"cut short by another start", {"\xe2\x82\xce\xa9"}, u"\ufffd\u03a9"},
      {"cut short at the end of the stream", {"ok\xf0\x9f\x98"}, u"ok\ufffd"},
      {"the highest", {"\xf4\x8f\xbf\xbf"}, u"\U0010FFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.pieces), c.units) << c.what;
}

TEST(Utf8ToUtf16Test, EveryCutOfAMixedTextGivesTheSameCharacters) {
  const std::string text = "\"M\xc3\xbcller \xce\xa9mega \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\"";
  const std::u16string whole = u"\"M\u00fcller \u03a9mega \u4e2d\u6587 \U0001F600\"";
  // The cuts at 0 and at text.size() leave one piece empty, and those between fall inside each
  // multibyte character at every position.
  for (size_t cut = 0; cut <= text.size(); ++cut)
    EXPECT_EQ(Decode({text.substr(0, cut), text.substr(cut)}), whole) << cut;
}

TEST(Utf16CharToUtf8Test, PairsJoinAndLoneSurrogatesStayInvalid) {
  // The row with 0xD83D before "x" expects used to be 1, so the "x" is left for the next call.
  struct Case {
    std::u16string in;
    std::string bytes;
    size_t used;
  } cases[] = {
      {u"a", "a", 1},
      {u"\u00fc", "\xc3\xbc", 1},
      {u"\u4e2d", "\xe4\xb8\xad", 1},
      {u"\U0001F600", "\xf0\x9f\x98\x80", 2},
      {std::u16string(1, char16_t(0xD800)), "\xed\xa0\x80", 1},
      {std::u16string{char16_t(0xD83D), u'x'}, "\xed\xa0\xbd", 1},
      {std::u16string(1, char16_t(0xDC00)), "\xed\xb0\x80", 1},
  };
  for (const Case& c : cases) {
    char out[4];
    size_t used = 0;
    int made = Utf16CharToUtf8(c.in.data(), c.in.size(), used, out);
    // The encoder writes no terminator, so the length must come from made.
    EXPECT_EQ(std::string(out, static_cast<size_t>(made)), c.bytes);
    EXPECT_EQ(used, c.used);
    // What the decoder makes of the bytes again: the character, or replacements.
    std::u16string back = Decode({c.bytes});
    // 0xED also leads the valid characters U+D000 to U+D7FF; only a second byte from 0xA0 up marks
    // a surrogate, and the decoder then rejects all three bytes.
    if (c.bytes.substr(0, 1) == "\xed" && static_cast<unsigned char>(c.bytes[1]) >= 0xA0)
      EXPECT_EQ(back, u"\ufffd\ufffd\ufffd");
    else
      EXPECT_EQ(back, c.in.substr(0, c.used));
  }
}

}  // namespace
}  // namespace services
