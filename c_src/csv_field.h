// How one field of a delimited text line becomes a double: exactly as strtod
// converts it, with a quicker road for plain decimal numbers.
#pragma once

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace kelvastrom {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when [begin, end) starts like a plain decimal number: an optional
// minus sign, then a digit that does not open a "0x" prefix, or a point
// followed by a digit. For such text std::from_chars and strtod accept the
// same longest leading number and both round it correctly to nearest, so
// they give the same double. Everything else (leading blanks, a plus sign,
// hexadecimal, infinities, NaNs, text) goes to strtod.
inline bool plain_decimal_start(const char* begin, const char* end) {
  const char* p = begin;
  if (p < end && *p == '-') ++p;
  if (p >= end) return false;
  if (is_digit(p[0])) return !(p[0] == '0' && p + 1 < end && (p[1] == 'x' || p[1] == 'X'));
  return p[0] == '.' && p + 1 < end && is_digit(p[1]);
}

// The value of the field [begin, end) as strtod gives it for the field alone
// (0.0 when it starts with no number). *end must be writable: it is set to
// NUL for strtod and restored afterwards.
inline double field_value(char* begin, char* end) {
  if (plain_decimal_start(begin, end)) {
    double v;
    const std::from_chars_result r = std::from_chars(begin, end, v);
    // Out of range (overflow, underflow to zero) leaves v unset: strtod
    // decides those.
    if (r.ec == std::errc()) return v;
  }
  const char saved = *end;
  *end = '\0';
  const double v = std::strtod(begin, nullptr);
  *end = saved;
  return v;
}

}  // namespace kelvastrom
