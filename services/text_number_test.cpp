/*
 * Runs tables of tokens through ParseInteger and ParseReal and compares both the verdict and the
 * value, then checks the precision and the limits of Real through MakeReal. The tables pair the
 * last accepted token with the first refused one at most limits, so a bound moved by one shows up.
 * The value is looked at only where the token should be accepted.
 */
#include "services/text_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace services {
namespace {

struct IntegerCase {
  const char* token;
  bool ok;
  int32_t value;
};

TEST(ParseIntegerTest, Syntax) {
  // The decimal limits differ by sign, while $ takes any 32 bits and reads them as two's
  // complement. Leading zeros count toward neither limit.
  const IntegerCase cases[] = {
      {"0", true, 0},
      {"10", true, 10},
      {"+10", true, 10},
      {"-1", true, -1},
      {"65536", true, 65536},
      {"70000", true, 70000},
      {"0000000000000000000000000000005", true, 5},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"$FFFF", true, 65535},
      {"$ffff", true, 65535},
      {"$7FFFFFFF", true, INT32_MAX},
      {"$FFFFFFFF", true, -1},
      {"-$FFFFFFFF", true, 1},
      {"$80000000", true, INT32_MIN},
      {"$00000000FFFFFFFF", true, -1},
      {"$100000000", false, 0},
      {"$", false, 0},
      {"-$", false, 0},
      {"$G", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"12.5", false, 0},
      {"12a", false, 0},
      {"1E3", false, 0},
      {"+-1", false, 0},
      {"--1", false, 0},
      {"1-", false, 0},
  };
  for (const IntegerCase& c : cases) {
    // No row expects 12345, so a parser that returned true without storing a value would fail.
    int32_t value = 12345;
    bool ok = ParseInteger(c.token, static_cast<int>(std::strlen(c.token)), value);
    EXPECT_EQ(ok, c.ok) << c.token;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.token;
    }
  }
}

// A value of 0 asks for an exact, positive zero; other values may differ by one part in 10^12.
struct RealCase {
  const char* token;
  bool ok;
  double value;
};

TEST(ParseRealTest, Syntax) {
  // Exponent and scale have separate bounds. The token with 27 decimals and E63 has scale 63 - 27
  // = 36 and passes, while 1E63 keeps scale 63 and is refused.
  const RealCase cases[] = {
      {"5", true, 5},
      {"5.", true, 5},
      {"5.25", true, 5.25},
      {".25", true, 0.25},
      {".5", true, 0.5},
      {"12.5", true, 12.5},
      {".", true, 0},
      {"-.", true, 0},
      {"+1.5", true, 1.5},
      {"-273.15", true, -273.15},
      {"1E3", true, 1000},
      {"1e3", true, 1000},
      {"1E+3", true, 1000},
      {"25E-1", true, 2.5},
      {"1E$A", true, 1e10},
      {"1E-$1", true, 0.1},
      {"1E$FFFFFFFF", true, 0.1},  // the 32 bits of $FFFFFFFF are -1
      {"1E38", true, 1e38},
      {"1E39", false, 0},
      {"1E63", false, 0},  // the scale is above 38
      {"0.000000000000000000000000001E63", true, 1e36},
      {"1E64", false, 0},  // the exponent as written is above 63
      {"1E-63", true, 0},  // below the smallest real: 0 without error
      {"1E-64", false, 0},
      {"1E-40", true, 0},
      {"1E-38", true, 1e-38},
      {"2.94E-39", true, 2.94e-39},
      {"2.93E-39", true, 0},                                   // just below 2^-128
      {"0.00000000001E-63", true, 0},                          // scale -74 is the lowest ...
      {"0.000000000001E-63", false, 0},                        // ... and -75 is outside
      {"1000000000000000000000000000000000000000", false, 0},  // 10^39 digits
      {"170141183460000000000000000000000000000", true, 1.7014118346e38},
      {"170141183461000000000000000000000000000", false, 0},       // above the largest real
      {"1000000000000000000000000000000000000000E-10", false, 0},  // the digits alone are
      {"-0", true, 0},
      {"-0.000", true, 0},
      {"1,5", false, 0},
      {"1.5.", false, 0},
      {"1..5", false, 0},
      {"1E", false, 0},
      {"1E+", false, 0},
      {"1E1.5", false, 0},
      {"E5", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"5x", false, 0},
      {"0x10", false, 0},
      {"$10", false, 0},
  };
  for (const RealCase& c : cases) {
    Real value{-7.0};
    bool ok = ParseReal(c.token, static_cast<int>(std::strlen(c.token)), value);
    EXPECT_EQ(ok, c.ok) << c.token;
    if (!c.ok) continue;
    // A relative tolerance would be 0 here, so zero is compared exactly. The sign is checked as
    // well, because "-0", "-." and values too small for the type must all give plain +0.
    if (c.value == 0) {
      EXPECT_EQ(value.v, 0.0) << c.token;
      EXPECT_FALSE(std::signbit(value.v)) << c.token;
    } else {
      EXPECT_NEAR(value.v, c.value, std::fabs(c.value) * 1e-12) << c.token;
    }
  }
}

// The number lies between 2^36 and 2^37, which leaves 3 of the 40 bits for the fraction. The
// nearest value is 123456789012.25, off by 0.05 and inside the tolerance of about 0.12.
TEST(ParseRealTest, ValuesHaveFortyBitsAndTwelveDigits) {
  const char* token = "123456789012.3";
  Real value{0};
  ASSERT_TRUE(ParseReal(token, static_cast<int>(std::strlen(token)), value));
  EXPECT_NEAR(value.v, 123456789012.3, 123456789012.3 * 1e-12);
  int exponent = 0;
  double fraction = std::frexp(value.v, &exponent);
  // frexp gives a fraction from 0.5 up to 1, so 2^40 times it is whole exactly when no bit lies
  // beyond the 40th.
  double scaled = std::ldexp(fraction, 40);
  EXPECT_EQ(scaled, std::floor(scaled)) << "more than 40 significant bits";
}

TEST(RealTest, RangeOfTheType) {
  Real r{0};
  EXPECT_TRUE(MakeReal(RealMax, r));
  EXPECT_EQ(r.v, RealMax);
  // The excess of one part in 10^7 is far coarser than 40 bits, so rounding cannot bring it back
  // to RealMax.
  EXPECT_FALSE(MakeReal(static_cast<long double>(RealMax) * 1.0000001L, r));
  EXPECT_TRUE(MakeReal(RealMin, r));
  EXPECT_EQ(r.v, RealMin);
  // Too small is no error: the result is true with 0, unlike too large.
  EXPECT_TRUE(MakeReal(RealMin * 0.99, r));
  EXPECT_EQ(r.v, 0.0);
  EXPECT_TRUE(MakeReal(-0.0L, r));
  EXPECT_FALSE(std::signbit(r.v));
}

}  // namespace
}  // namespace services
