#include "formats/csv_field.h"
#include "formats/csv_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
  // Where fast_float takes a field, it ends the number where strtod does.
  double v;
  const char* begin = field.c_str();
  const char* end = begin + field.size();
  if (const char* q = kelvastrom::plain_decimal(begin, end, &v)) {
    char* strtod_end;
    const double expected = std::strtod(begin, &strtod_end);
    EXPECT_EQ(q - begin, strtod_end - begin) << field;
    EXPECT_EQ(bits(v), bits(expected)) << field;
  }
  // The quick roads, where they take a field, end and round as strtod does.
  // The field is followed by a NUL and padding that the eight-byte reader
  // may load.
  std::vector<char> padded(field.begin(), field.end());
  padded.resize(field.size() + 16, '\0');
  for (auto road : {kelvastrom::short_decimal, kelvastrom::eight_byte_decimal}) {
    if (const char* q = road(padded.data(), &v)) {
      char* strtod_end;
      const double expected = std::strtod(padded.data(), &strtod_end);
      EXPECT_EQ(q - padded.data(), strtod_end - padded.data()) << field;
      EXPECT_EQ(bits(v), bits(expected)) << field;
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

namespace {

// The pieces of a file as fgets with a 500000-byte buffer returns them; a
// piece's length is taken from the file position, since it may hold NULs.
std::vector<std::string> fgets_pieces(const char* path) {
  std::vector<std::string> pieces;
  FILE* f = std::fopen(path, "rb");
  std::vector<char> line(kelvastrom::PieceReader::kLineBufferSize);
  long at = 0;
  while (std::fgets(line.data(), static_cast<int>(line.size()), f)) {
    const long now = std::ftell(f);
    pieces.emplace_back(line.data(), static_cast<size_t>(now - at));
    at = now;
  }
  std::fclose(f);
  return pieces;
}

std::vector<std::string> reader_pieces(const char* path, size_t block) {
  std::vector<std::string> pieces;
  FILE* f = std::fopen(path, "rb");
  std::vector<char> buffer(kelvastrom::PieceReader::buffer_size(block));
  kelvastrom::PieceReader reader(fileno(f), buffer.data(), block);
  char *begin, *end;
  while (reader.next(&begin, &end)) {
    EXPECT_EQ(*end, '\0');
    pieces.emplace_back(begin, static_cast<size_t>(end - begin));
  }
  EXPECT_FALSE(reader.failed());
  std::fclose(f);
  return pieces;
}

}  // namespace

// The reader cuts exactly the pieces that fgets returns, wherever the lines
// fall against its blocks: lines around the 499999-byte limit, files that
// end on a block's end or just after it, a last piece without a line end,
// NULs inside a line.
TEST(PieceReader, CutsThePiecesFgetsReturns) {
  constexpr size_t kBlock = size_t{1} << 20;
  auto line = [](size_t len) { return std::string(len - 1, '1') + "\n"; };
  const std::string row = "1.5,2.25,-3\n";
  auto rows = [&](size_t size) {
    std::string s;
    while (s.size() < size) s += row;
    return s.substr(0, size);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"one line", row},
      {"no line end", "1,2"},
      {"line of 499998 bytes", line(499998) + row},
      {"line of 499999 bytes", line(499999) + row},
      {"line of 500000 bytes", line(500000) + row},
      {"line of a million bytes", row + line(1000000) + line(999998)},
      {"long text without line end", std::string(499999 * 2 + 5, '2')},
      {"three full pieces without line end", std::string(499999 * 3, '2')},
      {"a block exactly", rows(kBlock)},
      {"two blocks exactly", rows(2 * kBlock)},
      {"a byte short of a block", rows(kBlock - 1)},
      {"a byte over a block", rows(kBlock + 1)},
      {"line end as the block's last byte", std::string(kBlock - 1, '7') + "\n" + row},
      {"NULs inside lines", std::string("1,2\0") + "3\n\0\n" + std::string(300000, '4') +
                                std::string(1, '\0') + std::string(300000, '5') + "\n"},
  };
  // A name of this process's own: test runs of other checkouts may share /tmp.
  const std::string path = testing::TempDir() + "piece_reader_" + std::to_string(getpid()) + ".csv";
  for (const auto& [name, contents] : cases) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    const std::vector<std::string> expected = fgets_pieces(path.c_str());
    for (size_t block : {kBlock, size_t{4096}, size_t{499999}}) {
      EXPECT_EQ(reader_pieces(path.c_str(), block), expected) << name << ", block " << block;
    }
  }
  std::remove(path.c_str());
}

// A directory opens but cannot be read: the reader says so.
TEST(PieceReader, ReportsReadErrors) {
  FILE* f = std::fopen(testing::TempDir().c_str(), "rb");
  if (f == nullptr) GTEST_SKIP() << "directories do not open here";
  std::vector<char> buffer(kelvastrom::PieceReader::buffer_size(4096));
  kelvastrom::PieceReader reader(fileno(f), buffer.data(), 4096);
  char *begin, *end;
  EXPECT_FALSE(reader.next(&begin, &end));
  EXPECT_TRUE(reader.failed());
  std::fclose(f);
}
