#include "csv_field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using kelvastrom::field_value;

namespace {

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// What strtod makes of the field alone, followed by a NUL.
double reference(const std::string& field) { return std::strtod(field.c_str(), nullptr); }

// field_value on the field inside a line, followed by `next` (a delimiter or
// the NUL), checking that the byte after the field is left as it was.
double in_line(const std::string& field, char next) {
  std::vector<char> line(field.begin(), field.end());
  line.push_back(next);
  line.push_back('9');  // more text after the delimiter that must not be read
  line.push_back('\0');
  const double v = field_value(line.data(), line.data() + field.size());
  EXPECT_EQ(line[field.size()], next) << field;
  return v;
}

void expect_same(const std::string& field) {
  // Where the fast path takes a field, it ends the number where strtod does.
  double v;
  const char* begin = field.c_str();
  const char* end = begin + field.size();
  if (kelvastrom::plain_decimal_start(begin, end)) {
    if (const char* q = kelvastrom::clinger_decimal(begin, end, &v)) {
      char* strtod_end;
      std::strtod(begin, &strtod_end);
      EXPECT_EQ(q - begin, strtod_end - begin) << field;
    }
  }
  for (char next : {'\0', ',', '5', 'e', '.'}) {
    EXPECT_EQ(bits(in_line(field, next)), bits(reference(field)))
        << "field \"" << field << "\" followed by '" << next << "'";
  }
}

}  // namespace

TEST(FieldValue, FieldsThatStrtodReadsItsOwnWay) {
  const char* fields[] = {"",
                          " 7",
                          "\t-2.5",
                          "+5",
                          "-",
                          ".",
                          "-.",
                          ".5",
                          "-.5",
                          "0x10",
                          "-0X1p3",
                          "0x",
                          "00x10",
                          "0",
                          "-0",
                          "1e",
                          "1e+",
                          "1.5e2x",
                          "inf",
                          "-inf",
                          "INFINITY",
                          "nan",
                          "-nan(123)",
                          "abc",
                          "1e400",
                          "-1e400",
                          "1e-400",
                          "4.9e-324",
                          "2.4e-324",
                          "1.7976931348623157e308",
                          "1.7976931348623159e308",
                          "2.2250738585072011e-308",
                          "9007199254740993",
                          "7\r\n",
                          "1,5",
                          "12 34",
                          "0.1000000000000000055511151231257827021181583404541015625"};
  for (const char* f : fields) expect_same(f);
}

TEST(FieldValue, RandomDecimalsRoundLikeStrtod) {
  std::mt19937_64 rng(20240611);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
  };
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int k = 0; k < 300000; ++k) {
    std::string f;
    if (below(3) == 0) f.push_back('-');
    switch (below(5)) {
      case 0:  // integers, up to 20 digits
        f += digits(1 + below(20));
        break;
      case 1:  // integer part and fraction
        f += digits(1 + below(20)) + "." + digits(below(20));
        break;
      case 2:  // long fractions, with or without an integer part
        f += (below(2) ? digits(1 + below(3)) : std::string()) + "." + digits(1 + below(60));
        break;
      case 3:  // leading zeros in the fraction
        f += "0." + std::string(static_cast<size_t>(below(30)), '0') + digits(1 + below(17));
        break;
      default:  // few digits and a small exponent: the fast path's own ground
        f += digits(1 + below(8)) + "." + digits(below(9)) + "e" + std::to_string(below(61) - 30);
        break;
    }
    if (below(2)) {
      f += below(2) ? "e" : "E";
      if (below(2)) f.push_back(below(2) ? '-' : '+');
      f += std::to_string(below(700));
    }
    if (below(8) == 0) f += "\n";
    expect_same(f);
    if (HasFailure()) return;
  }
}
