// The number syntax of text files: integers and reals, one token at a time.
#pragma once

#include <cstdint>

#include "services/real.h"

namespace services {

inline constexpr int IntegerTokenMax = 32;
inline constexpr int RealTokenMax = 64;
static_assert(IntegerTokenMax <= RealTokenMax, "one token buffer serves both");

/// Reads t[0..n) as an integer ("+"/"-", decimal or "$" hex, 32 bits); false when malformed.
bool ParseInteger(const char* t, int n, int32_t& value);

/// Reads t[0..n) as a real (digits, point, exponent -63..63, scale -74..38); false when malformed.
bool ParseReal(const char* t, int n, Real& value);

}  // namespace services
