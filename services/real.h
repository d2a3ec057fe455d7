// The program's real type: 40 significant bits, magnitudes 2^-128 to (2 - 2^-39) x 2^126.
#pragma once

#include <cstdint>

namespace services {

/// A real number; always holds a value of the type (rounded, in range, no negative zero).
struct Real {
  double v;
};

inline constexpr double RealMax =
    170141183460469231731687303715884105728.0 - 154742504910672534362390528.0;      // 2^127 - 2^87
inline constexpr double RealMin = 1.0 / 340282366920938463463374607431768211456.0;  // 2^-128

/// Rounds x to 40 significant bits into r (below RealMin: 0); false when it exceeds RealMax.
bool MakeReal(long double x, Real& r);

/// The real nearest to x, which must lie within the range of the type.
Real RealOf(long double x);

/// The real that holds the whole number n exactly (every int32_t fits its 40 bits).
inline Real RealOfInt(int32_t n) {
  return Real{static_cast<double>(n)};
}

/// True when a is less than b.
inline bool RealLess(Real a, Real b) {
  return a.v < b.v;
}

}  // namespace services
