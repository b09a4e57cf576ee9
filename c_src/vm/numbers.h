// Number conversions that every constructor rounds the same way. No VM code
// in here.
#pragma once

#include <cmath>

namespace kelvastrom {

// The nearest 32-bit float, infinities for values beyond the float range
// (the conversion itself is undefined there).
inline float to_float(double x) {
  // FLT_MAX plus half its last place: from there on, rounding gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (x >= kOverflow) return HUGE_VALF;
  if (x <= -kOverflow) return -HUGE_VALF;
  return static_cast<float>(x);
}

}  // namespace kelvastrom
