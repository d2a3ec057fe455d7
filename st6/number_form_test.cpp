/*
 * Checks both number forms by the text they give. Reals are parsed from written text or built from
 * the largest value, formatted into an empty line and compared whole, so the sign, the padding and
 * the zeros all count.
 */
#include "st6/number_form.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "services/text_number.h"

namespace st6 {
namespace {

// A text ParseReal rejects fails the expectation here, yet the formatting still runs on whatever x
// then holds.
std::string Fixed(const char* written) {
  services::Real x{0};
  EXPECT_TRUE(services::ParseReal(written, static_cast<int>(std::strlen(written)), x)) << written;
  services::LineStr s{};
  AppendFixed(s, x);
  return std::string(s.ch, s.len);
}

// For 0.0626 the twelve digits are 626000000000 with point -2, so two are kept: 62, raised to 63
// by the next digit 6, then padded to 0063 and split as 0.063.
TEST(FixedFormTest, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.5", "1.500"},
      {"12.25", "12.250"},
      {"-0.5", "-0.500"},
      {"500", "500.000"},
      {"-273.15", "-273.150"},
      {"3.14159", "3.142"},
      {"0.0626", "0.063"},
      {"-0.0626", "-0.063"},
      {"0.0624", "0.062"},
      {"9.9994", "9.999"},
      {"0.0007", "0.001"},
      {"9.9996", "10.000"},
      {"99999.9999", "100000.000"},
      {"123456789012", "123456789010.000"},
      {"123456789.1234", "123456789.120"},
      {"-0.0004", "-0.000"},
      {"0.0004", "0.000"},
      {"1E30", "1000000000000000000000000000000.000"},
      {"0", "0.000"},
      {"-0", "0.000"},
      {"1E-38", "0.000"},
      {"80", "80.000"},
      {"1", "1.000"},
      {"999.9995", "1000.000"},
      {"99999999999", "99999999999.000"},
      {"999999999999", "1000000000000.000"},  // the 12th digit rounds the 11 kept up
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(Fixed(written), expected) << written;
}

// Here point is 38: 11 digits are kept and 31 zeros added, which makes 42 characters, 39 of them
// before the decimal point.
TEST(FixedFormTest, TheLargestRealHas39IntegerDigits) {
  services::LineStr s{};
  AppendFixed(s, services::Real{services::RealMax});
  std::string text(s.ch, s.len);
  EXPECT_EQ(text, "170141183460000000000000000000000000000.000");
  s = services::LineStr{};
  AppendFixed(s, services::Real{-services::RealMax});
  EXPECT_EQ(std::string(s.ch, s.len), "-" + text);
}

TEST(DecimalFormTest, Examples) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0, "0"}, {5120, "5120"}, {65535, "65535"}, {10, "10"}};
  for (const auto& [v, expected] : cases) {
    services::LineStr s{};
    AppendDecimal(s, v);
    EXPECT_EQ(std::string(s.ch, s.len), expected);
  }
}

}  // namespace
}  // namespace st6
