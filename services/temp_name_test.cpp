/*
 * Checks the shape and freshness of temporary names, and the refusal of a buffer that is one byte
 * short.
 */
#include "services/temp_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace services {
namespace {

TEST(TempNameTest, ADotTheNameADotAndSixFreshLettersOrDigits) {
  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    char name[32];
    ASSERT_TRUE(FreshTempName("M51.ST6", 7, 4242, 99, name, sizeof name));
    const std::string s = name;
    // 1 dot + 7 characters + 1 dot + 6 of the suffix = 15.
    ASSERT_EQ(s.size(), 15u) << s;
    EXPECT_EQ(s.substr(0, 9), ".M51.ST6.");
    for (char c : s.substr(9)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u) << "the same process and clock still give fresh names";
  // The name needs 7 + 8 + 1 = 16 bytes with its NUL.
  char small[15];
  EXPECT_FALSE(FreshTempName("M51.ST6", 7, 1, 1, small, sizeof small)) << "no room for the NUL";
  EXPECT_STREQ(small, "");
}

}  // namespace
}  // namespace services
