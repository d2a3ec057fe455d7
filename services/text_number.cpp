/*
 * Turns one token into a 32-bit integer or a Real, character by character. ParseReal gathers the
 * digits into one whole number, hands the text after E to ParseInteger, so a sign or $ hex works
 * there too, and gives the scaled result to MakeReal. A false result refuses the whole token, and
 * ParseInteger then leaves value untouched.
 */
#include "services/text_number.h"

#include <cmath>

namespace services {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool ParseInteger(const char* t, int n, int32_t& value) {
  int at = 0;
  bool negative = false;
  if (at < n && (t[at] == '+' || t[at] == '-')) negative = t[at++] == '-';
  uint64_t magnitude = 0;
  if (at < n && t[at] == '$') {
    ++at;
    if (at == n) return false;
    for (; at < n; ++at) {
      int digit = HexValue(t[at]);
      if (digit < 0) return false;
      magnitude = magnitude * 16 + static_cast<uint64_t>(digit);
      if (magnitude > 0xFFFFFFFFu) return false;  // more than 32 significant bits
    }
    uint32_t bits = static_cast<uint32_t>(magnitude);
    // Negating unsigned wraps modulo 2^32 and cannot overflow: -$FFFFFFFF gives 1.
    if (negative) bits = 0u - bits;
    value = static_cast<int32_t>(bits);
    return true;
  }
  if (at == n) return false;
  for (; at < n; ++at) {
    if (!IsDigit(t[at])) return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(t[at] - '0');
    // One above INT32_MAX must pass here because -2147483648 is valid; the sign decides after the
    // loop. Stopping early also keeps a long token from wrapping the 64-bit sum.
    if (magnitude > 2147483648u) return false;
  }
  if (!negative && magnitude > 2147483647u) return false;
  value = static_cast<int32_t>(negative ? 0 - static_cast<int64_t>(magnitude)
                                        : static_cast<int64_t>(magnitude));
  return true;
}

bool ParseReal(const char* t, int n, Real& value) {
  int at = 0;
  bool negative = false;
  if (at < n && (t[at] == '+' || t[at] == '-')) negative = t[at++] == '-';

  // All digits form one whole number: its first 19 significant digits are kept exactly, the
  // count of the others scales it; that is far beyond the 12 digits the type holds.
  uint64_t leading = 0;
  int keptDigits = 0;
  int droppedDigits = 0;
  int digitsBeforePoint = 0;
  int digitsAfterPoint = 0;
  bool point = false;
  for (; at < n; ++at) {
    char c = t[at];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    if (point) {
      ++digitsAfterPoint;
    } else {
      ++digitsBeforePoint;
    }
    if (keptDigits < 19) {
      leading = leading * 10 + static_cast<uint64_t>(c - '0');
      // Leading zeros take none of the 19 places, and 19 nines still fit in 64 bits.
      if (leading != 0) ++keptDigits;
    } else {
      ++droppedDigits;
    }
  }
  // A lone point passes and reads as 0, while an empty token, "+" or "E5" stops here.
  if (digitsBeforePoint == 0 && !point) return false;

  int32_t exponent = 0;
  if (at < n && (t[at] == 'E' || t[at] == 'e')) {
    if (!ParseInteger(t + at + 1, n - at - 1, exponent)) return false;
    if (exponent < -63 || exponent > 63) return false;
    at = n;
  }
  if (at != n) return false;

  // Each digit after the point lowers the power of ten: 1.25E3 becomes 125 with scale 3 - 2 = 1.
  int scale = exponent - digitsAfterPoint;
  if (scale < -74 || scale > 38) return false;

  long double whole = static_cast<long double>(leading);
  if (droppedDigits > 0) whole *= std::pow(10.0L, droppedDigits);
  if (whole > RealMax) return false;

  long double x = whole;
  if (scale > 0) x *= std::pow(10.0L, scale);
  if (scale < 0) x /= std::pow(10.0L, -scale);
  return MakeReal(negative ? -x : x, value);
}

}  // namespace services
