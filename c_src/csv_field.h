// How one field of a delimited text line becomes a double: exactly as strtod
// converts it, with a quicker road for plain decimal numbers.
#pragma once

#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstdio>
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

// The quick road for the common field of a plain decimal without exponent,
// [-]digits[.digits] or [-].digits, of at most 19 digits in all, an integer
// value m of at most 2^53 and at most 22 fraction digits: the value is m or
// m / 10^fraction, one correctly rounded operation on exact doubles, as in
// clinger_decimal. The text must end with a byte that is not a digit (a NUL
// does). Returns where the number ends, or null, with *out untouched, when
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

// Cuts a file into the pieces that fgets with a buffer of kLineBufferSize
// bytes returns: at most kMaxPiece bytes, up to and including a line feed,
// the last one possibly without. The file is read in blocks with fread into
// one caller-given buffer, and each piece is handed out in place, followed
// by a NUL that stands in for the next byte until the next call, as fgets
// ends its text with one. A piece that straddles two blocks is moved to the
// buffer's start before the next block is read after it.
class PieceReader {
 public:
  static constexpr int kLineBufferSize = 500000;
  static constexpr size_t kMaxPiece = kLineBufferSize - 1;
  // Bytes after the data that are readable (zeroed once), for readers that
  // load a few bytes at a time.
  static constexpr size_t kPadding = 64;
  static constexpr size_t buffer_size(size_t block) { return kMaxPiece + block + kPadding; }

  // `buffer` holds buffer_size(block) bytes.
  PieceReader(FILE* f, char* buffer, size_t block)
      : f_(f), buf_(buffer), block_(block), pos_(buffer), end_(buffer) {
    std::memset(buffer, 0, buffer_size(block));
  }

  // The next piece as [*begin, *end), with *end == '\0'; false at the end of
  // the file or on a read error (see failed()).
  bool next(char** begin, char** end) {
    if (held_ != nullptr) *held_ = held_byte_;
    held_ = nullptr;
    for (;;) {
      const size_t avail = static_cast<size_t>(end_ - pos_);
      const size_t look = avail < kMaxPiece ? avail : kMaxPiece;
      char* cut = static_cast<char*>(std::memchr(pos_, '\n', look));
      if (cut != nullptr) {
        ++cut;
      } else if (avail >= kMaxPiece) {
        cut = pos_ + kMaxPiece;
      } else if (eof_) {
        if (avail == 0) return false;
        cut = end_;
      } else {
        refill();
        if (failed_) return false;
        continue;
      }
      *begin = pos_;
      *end = cut;
      pos_ = cut;
      held_ = cut;
      held_byte_ = *cut;
      *cut = '\0';
      return true;
    }
  }

  // Whether the piece last handed out ends where the data read so far ends.
  bool at_data_end() const { return pos_ == end_; }
  bool failed() const { return failed_; }

 private:
  void refill() {
    const size_t avail = static_cast<size_t>(end_ - pos_);
    std::memmove(buf_, pos_, avail);
    pos_ = buf_;
    end_ = buf_ + avail;
    const size_t n = std::fread(end_, 1, block_, f_);
    end_ += n;
    *end_ = '\0';
    if (n < block_) {
      if (std::ferror(f_)) failed_ = true;
      eof_ = true;
    }
  }

  FILE* f_;
  char* buf_;
  size_t block_;
  char* pos_;  // the data not yet handed out: [pos_, end_)
  char* end_;
  char* held_ = nullptr;  // where the NUL after the last piece stands
  char held_byte_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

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
