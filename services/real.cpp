#include "services/real.h"

#include <cmath>

namespace services {

bool MakeReal(long double x, Real& r) {
  long double magnitude = std::fabs(x);
  if (magnitude > RealMax * 2.0L) return false;  // keeps frexp and rounding well inside range
  int exponent = 0;
  long double fraction = std::frexp(x, &exponent);  // x = fraction * 2^exponent, 0.5 <= |f| < 1
  long double rounded = std::ldexp(std::nearbyint(std::ldexp(fraction, 40)), exponent - 40);
  if (std::fabs(rounded) > RealMax) return false;
  if (std::fabs(rounded) < RealMin) rounded = 0.0L;
  r.v = static_cast<double>(rounded) + 0.0;  // + 0.0 turns -0 into +0
  return true;
}

Real RealOf(long double x) {
  Real r{0.0};
  MakeReal(x, r);
  return r;
}

}  // namespace services
