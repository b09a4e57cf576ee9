// How one field of a delimited text line becomes a double: exactly as strtod
// converts it, with quicker roads for plain decimal numbers.
#pragma once

#include <fast_float/fast_float.h>

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kelvastrom {

static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round each operation to double");

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// v, not below zero, with the sign bit set when `negative`: -v without a
// branch on the sign, which in columns of mixed signs would be mispredicted
// half of the time. Zero becomes -0.0, as strtod reads "-0".
inline double with_sign(double v, bool negative) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  b |= uint64_t{negative} << 63;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// True when [begin, end) starts like a plain decimal number: an optional
// minus sign, then a digit that does not open a "0x" prefix, or a point
// followed by a digit. For such text fast_float and strtod accept the same
// longest leading number and both round it correctly to nearest (also where
// it overflows to an infinity or underflows to zero), so they give the same
// double. Everything else (leading blanks, a plus sign, hexadecimal,
// infinities, NaNs with their payloads, text) goes to strtod.
inline bool plain_decimal_start(const char* begin, const char* end) {
  const char* p = begin;
  if (p < end && *p == '-') ++p;
  if (p >= end) return false;
  if (is_digit(p[0])) return !(p[0] == '0' && p + 1 < end && (p[1] == 'x' || p[1] == 'X'));
  return p[0] == '.' && p + 1 < end && is_digit(p[1]);
}

// The quick road for the common field of a plain decimal without exponent,
// [-]digits[.digits] or [-].digits, of at most 19 digits in all, an integer
// value m of at most 2^53 and at most 22 fraction digits: the value is m or
// m / 10^fraction, one correctly rounded operation on exact doubles (m and
// the power of ten are both exact, and SSE2 rounds to nearest). The text must end with a byte that
// is not a digit (a NUL does). Returns where the number ends, or null, with *out untouched, when
// the text is not of that form, or when the byte after the digits is one
// with which strtod could read on ('e', 'E', 'x', 'X'): such text goes to the
// general readers.
inline const char* short_decimal(const char* p, double* out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = *p == '-';
  p += negative;
  const char* const first = p;
  uint64_t m = 0;
  while (is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  ptrdiff_t digits = p - first;
  ptrdiff_t fraction = 0;
  if (*p == '.') {
    const char* const point = ++p;
    while (is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
    fraction = p - point;
    digits += fraction;
  }
  const char c = *p;
  if (digits == 0 || digits > 19 || fraction > 22 || c == 'e' || c == 'E' || c == 'x' || c == 'X' ||
      m > (uint64_t{1} << 53)) {
    return nullptr;
  }
  double v = static_cast<double>(m);
  if (fraction != 0) v /= kPow10[fraction];
  *out = with_sign(v, negative);
  return p;
}

// The same road, eight bytes at a time, for numbers whose integer part and
// fraction have at most seven digits each: the digits are found and
// converted without a branch per digit. At least eight bytes from p on must
// be readable, and the text must end with a byte that is not a digit (a NUL
// does); the bytes after that are read but play no part. Gives the same
// double and end as short_decimal where it gives one; null otherwise, and
// then short_decimal decides.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
namespace swar {

constexpr uint64_t kOnes = 0x0101010101010101;

// The digit values of eight text bytes, first byte lowest, and how many
// bytes from the first are digits.
inline uint64_t digit_values(const char* p, int* count) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const uint64_t x = w ^ (kOnes * '0');  // digits become 0..9, no other byte does
  // High bit set in every byte that is not 0..9; a carry out of such a byte
  // can only mark the bytes after it.
  const uint64_t not_digit = ((x + kOnes * 0x76) | x) & (kOnes * 0x80);
  *count = not_digit ? __builtin_ctzll(not_digit) >> 3 : 8;
  return x;
}

// The number formed by the first n (0..7) digit values.
inline uint64_t digits_number(uint64_t x, int n) {
  if (n == 0) return 0;
  uint64_t v = x << (64 - 8 * n);  // n digits, led by zeros
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32)))) >>
      32;
  return v;
}

}  // namespace swar

inline const char* eight_byte_decimal(const char* p, double* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  static constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  const bool negative = *p == '-';
  p += negative;
  int n;
  const uint64_t whole = swar::digit_values(p, &n);
  if (n == 8) return nullptr;
  uint64_t m = swar::digits_number(whole, n);
  p += n;
  int fraction = 0;
  if (*p == '.') {
    ++p;
    const uint64_t part = swar::digit_values(p, &fraction);
    if (fraction == 8) return nullptr;
    m = m * kPow10Int[fraction] + swar::digits_number(part, fraction);
    p += fraction;
  }
  const char c = *p;
  if (n + fraction == 0 || c == 'e' || c == 'E' || c == 'x' || c == 'X') return nullptr;
  double v = static_cast<double>(m);
  if (fraction != 0) v /= kPow10[fraction];
  *out = with_sign(v, negative);
  return p;
}
#else
inline const char* eight_byte_decimal(const char*, double*) { return nullptr; }
#endif

// The number at the start of [begin, end) by fast_float, where
// plain_decimal_start says it reads as strtod does; its end, or null.
inline const char* plain_decimal(const char* begin, const char* end, double* out) {
  if (!plain_decimal_start(begin, end)) return nullptr;
  const fast_float::from_chars_result r = fast_float::from_chars(begin, end, *out);
  return r.ec == std::errc() ? r.ptr : nullptr;
}

// The value of the field [begin, end) as strtod gives it for the field alone
// (0.0 when it starts with no number). *end must be writable: it is set to
// NUL for strtod and restored afterwards.
inline double field_value(char* begin, char* end) {
  double v;
  if (plain_decimal(begin, end, &v) != nullptr) return v;
  const char saved = *end;
  *end = '\0';
  v = std::strtod(begin, nullptr);
  *end = saved;
  return v;
}

}  // namespace kelvastrom
