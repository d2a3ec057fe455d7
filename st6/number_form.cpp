#include "st6/number_form.h"

#include <cmath>

namespace st6 {
namespace {

// Writes the digits of v into out (no leading zeros, "0" for 0); yields their count.
int DigitsOf(uint64_t v, char* out) {
  char reversed[20];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int k = 0; k < n; ++k) out[k] = reversed[n - 1 - k];
  return n;
}

long double TenTo(int k) {
  return std::pow(10.0L, k);
}

// The magnitude m > 0 to 12 significant digits: m ~ digits * 10^(point - 11), with the first
// digit standing for 10^point.
uint64_t TwelveDigits(long double m, int& point) {
  point = static_cast<int>(std::floor(std::log10(m)));
  for (;;) {
    int shift = 11 - point;
    long double scaled = shift >= 0 ? m * TenTo(shift) : m / TenTo(-shift);
    uint64_t digits = static_cast<uint64_t>(std::llround(scaled));
    if (digits >= 1000000000000u) {
      ++point;
    } else if (digits < 100000000000u) {
      --point;
    } else {
      return digits;
    }
  }
}

}  // namespace

void AppendDecimal(services::LineStr& s, uint16_t v) {
  char digits[20];
  services::Append(s, digits, DigitsOf(v, digits));
}

void AppendFixed(services::LineStr& s, services::Real x) {
  if (x.v < 0) services::Append(s, "-");
  char text[64];  // the digits without the point: up to 39 + 3, and a carry
  int n = 1;
  text[0] = '0';
  long double m = std::fabs(static_cast<long double>(x.v));
  if (m > 0) {
    int point = 0;
    char all[13];
    DigitsOf(TwelveDigits(m, point), all);
    int kept = point + 4;  // digits up to and including the third decimal
    if (kept > 11) kept = 11;
    if (kept >= 0) {
      uint64_t value = 0;
      for (int k = 0; k < kept; ++k) value = value * 10 + static_cast<uint64_t>(all[k] - '0');
      if (all[kept] >= '5') ++value;
      n = DigitsOf(value, text);
      if (value != 0)
        for (int zeros = point + 4 - kept; zeros > 0; --zeros) text[n++] = '0';
    }
  }
  char padded[64];
  int lead = n < 4 ? 4 - n : 0;  // at least one integer digit before the three decimals
  for (int k = 0; k < lead; ++k) padded[k] = '0';
  for (int k = 0; k < n; ++k) padded[lead + k] = text[k];
  int total = lead + n;
  services::Append(s, padded, total - 3);
  services::Append(s, ".");
  services::Append(s, padded + total - 3, 3);
}

}  // namespace st6
