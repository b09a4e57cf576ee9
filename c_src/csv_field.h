// How one field of a delimited text line becomes a double: exactly as strtod
// converts it, with a quicker road for plain decimal numbers.
#pragma once

#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace kelvastrom {

static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round each operation to double");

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

// Clinger's fast path: a decimal of at most 19 digits whose integer value m
// is at most 2^53 and whose exponent e lies in [-22, 22] is m * 10^e or
// m / 10^-e, where m and the power of ten are both exact doubles; one
// correctly rounded multiplication or division then gives the correctly
// rounded result, the same double that strtod makes of the text. (Needs
// double arithmetic rounding to nearest, as SSE2 on x86-64 does.) Parses
// the longest leading [-]digits[.digits][(e|E)[+|-]digits] of [begin, end),
// as strtod would, and returns where it ends; null, with *out untouched, for
// anything outside that path, which then goes to the general readers.
inline const char* clinger_decimal(const char* p, const char* end, double* out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  uint64_t m = 0;
  int digits = 0;                                // significant digits taken into m
  int exponent = 0;                              // decimal exponent of m's last digit
  bool any = false;                              // a digit was seen in the mantissa
  while (p < end && *p == '0') ++p, any = true;  // leading zeros are not significant
  for (; p < end && is_digit(*p); ++p, any = true) {
    if (++digits > 19) return nullptr;
    m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p < end && *p == '.') {
    ++p;
    if (m == 0) {
      for (; p < end && *p == '0'; ++p, any = true) --exponent;
    }
    for (; p < end && is_digit(*p); ++p, any = true) {
      if (++digits > 19) return nullptr;
      m = m * 10 + static_cast<unsigned>(*p - '0');
      --exponent;
    }
  }
  if (!any) return nullptr;
  if (p < end && (*p == 'e' || *p == 'E')) {
    // An exponent counts only with at least one digit; else the number ends
    // before the 'e'.
    const char* q = p + 1;
    bool minus = false;
    if (q < end && (*q == '+' || *q == '-')) minus = *q++ == '-';
    if (q < end && is_digit(*q)) {
      int e = 0;
      for (; q < end && is_digit(*q); ++q) {
        if (e > 10000) return nullptr;
        e = e * 10 + (*q - '0');
      }
      exponent += minus ? -e : e;
      p = q;
    }
  }
  if (m > (uint64_t{1} << 53)) return nullptr;
  double v = static_cast<double>(m);
  if (m != 0) {
    if (exponent < -22 || exponent > 22) return nullptr;
    v = exponent < 0 ? v / kPow10[-exponent] : v * kPow10[exponent];
  }
  *out = negative ? -v : v;
  return p;
}

// The value of the field [begin, end) as strtod gives it for the field alone
// (0.0 when it starts with no number). *end must be writable: it is set to
// NUL for strtod and restored afterwards.
inline double field_value(char* begin, char* end) {
  if (plain_decimal_start(begin, end)) {
    double v;
    if (clinger_decimal(begin, end, &v) != nullptr) return v;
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
