/*
 * Checks that Assign and Append cut at a Str's capacity and that Equal is exact in length and
 * case.
 */
#include "services/pstring.h"

#include <gtest/gtest.h>

#include <string>

namespace services {
namespace {

template <int N>
std::string Text(const Str<N>& s) {
  return std::string(s.ch, s.len);
}

TEST(StrTest, StoringAndJoiningCutAtTheCapacity) {
  NameStr name{};
  Assign(name, "LONGNAME1", 9);
  EXPECT_EQ(Text(name), "LONGNAME");
  Append(name, "X");
  EXPECT_EQ(Text(name), "LONGNAME");

  Str<255> line{};
  // After 127 rounds 254 characters are held; the 128th has room for the 'a' alone, and the
  // remaining 172 change nothing.
  for (int k = 0; k < 300; ++k) Append(line, "ab");
  EXPECT_EQ(line.len, 255);
  EXPECT_EQ(line.ch[254], 'a');
}

TEST(StrTest, ComparingIsExactInLengthAndCase) {
  Str<10> a{};
  Assign(a, "/?", 2);
  EXPECT_TRUE(Equal(a, "/?"));
  EXPECT_FALSE(Equal(a, "/"));
  EXPECT_FALSE(Equal(a, "/?x"));
  Str<4> b{};
  Assign(b, ".st4", 4);
  Str<4> c{};
  Assign(c, ".ST4", 4);
  EXPECT_FALSE(Equal(b, c));
}

}  // namespace
}  // namespace services
