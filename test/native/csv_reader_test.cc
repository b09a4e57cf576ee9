#include "formats/csv_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Loaded {
  kelvastrom::CsvStatus status;
  uint32_t rows = 0, cols = 0;
  std::vector<uint64_t> bits;  // the values' bit patterns, so NaNs compare too
};

double* alloc_into(uint32_t rows, uint32_t cols, void* ctx) {
  Loaded* out = static_cast<Loaded*>(ctx);
  out->rows = rows;
  out->cols = cols;
  // Filled with a pattern no field gives, so that a cell left unwritten shows.
  out->bits.assign(uint64_t{rows} * cols + 1, 0x7ff4deadbeefcafe);
  return reinterpret_cast<double*>(out->bits.data());
}

Loaded load(const std::string& path, bool header, const char* delimiters, unsigned threads) {
  Loaded out;
  kelvastrom::CsvOptions options;
  options.header = header;
  options.delimiters = delimiters;
  options.threads = threads;
  out.status = kelvastrom::read_csv(path.c_str(), options, alloc_into, &out);
  if (out.status != kelvastrom::CsvStatus::ok) out.bits.clear();
  return out;
}

void write_file(const std::string& path, const std::string& contents) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(contents.data(), 1, contents.size(), f);
  std::fclose(f);
}

// Every thread count gives what one thread gives: the same refusal, or the
// same shape and bit-identical values.
void expect_threads_agree(const std::string& name, const std::string& contents) {
  // Named by process: other test runs on the machine may use the same folder.
  const std::string path = testing::TempDir() + "csv_reader_" + std::to_string(getpid()) + ".csv";
  write_file(path, contents);
  for (bool header : {false, true}) {
    for (const char* delimiters : {",", ", ;\t", "\n,", ""}) {
      const Loaded one = load(path, header, delimiters, 1);
      for (unsigned threads : {2u, 3u, 5u, 16u}) {
        const Loaded many = load(path, header, delimiters, threads);
        const std::string what = name + ", header " + std::to_string(header) + ", delimiters \"" +
                                 delimiters + "\", " + std::to_string(threads) + " threads";
        ASSERT_EQ(many.status, one.status) << what;
        ASSERT_EQ(many.rows, one.rows) << what;
        ASSERT_EQ(many.cols, one.cols) << what;
        ASSERT_EQ(many.bits, one.bits) << what;
      }
    }
  }
  std::remove(path.c_str());
}

}  // namespace

// Files whose lines fall awkwardly against the ranges and the
// readers' blocks: long lines cut into pieces, lines around the 499999-byte
// limit, blank lines, NULs, a last line without a line end, ragged lines.
TEST(ReadCsv, ThreadsAgreeOnBoundaryFiles) {
  constexpr size_t kBlock = size_t{1} << 20;
  auto line = [](size_t len) { return std::string(len - 1, '1') + "\n"; };
  const std::string row = "1.5,2.25,-3\n";
  auto rows = [&](size_t size) {
    std::string s;
    while (s.size() < size) s += row;
    return s.substr(0, size);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"one line", row},
      {"one byte", "7"},
      {"line ends only", "\n\n\n\n\n"},
      {"no line end", "1,2"},
      {"line of 499999 bytes", line(499999) + row},
      {"line of 500000 bytes", line(500000) + row},
      {"a million-byte line between short ones", row + line(1000000) + row + row},
      {"long text without line end", std::string(499999 * 2 + 5, '2')},
      {"a block of rows, no line end at the end", rows(kBlock + 3)},
      {"two blocks of rows", rows(2 * kBlock)},
      // Large enough for several ranges a thread, which the threads take in turn.
      {"ranges taken in turn", rows(13 * kBlock + 5) + line(700000) + rows(3 * kBlock)},
      {"blank lines among rows", rows(5000) + "\n\n" + rows(5000)},
      {"NULs inside lines", std::string("1,2\0") + "3\n\0\n" + std::string(300000, '4') +
                                std::string(1, '\0') + std::string(300000, '5') + "\n" + row},
      {"a wider line in the middle", rows(100000) + "1,2,3,4\n" + rows(100000)},
      {"a wider line first", "1,2,3,4\n" + rows(200000)},
      {"a shorter last line", rows(200000) + "5\n"},
      {"CRLF line ends", "1,2\r\n3,4\r\n5,6\r\n"},
      {"values as strtod reads them", " 7,1e3,0x10,abc,+5,.5,-.5,1e,1.5e2x,0X1p3,\t-2.5e-3,nan\n"},
  };
  for (const auto& [name, contents] : cases) expect_threads_agree(name, contents);
}

TEST(ReadCsv, ThreadsAgreeOnRandomFiles) {
  std::mt19937_64 rng(20261221);
  auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const char* fields[] = {
      "0",  "-1.5",  "3.25e2", "12345678.123456789",  "7", "", "x", "1e400", "-0",
      ".5", "0x1p3", "nan",    "99999999999999999999"};
  for (int file = 0; file < 12; ++file) {
    std::string s;
    const unsigned lines = 1 + below(3000);
    const unsigned cols = 1 + below(6);
    const bool ragged = file % 4 == 0;
    for (unsigned i = 0; i < lines; ++i) {
      const unsigned kind = below(400);
      if (kind < 10) {
        s += "\n";  // blank
      } else if (kind == 10) {
        s += std::string(400000 + below(300000), ' ') + "1\n";  // cut into pieces
      } else {
        const unsigned n = ragged && kind == 11 ? cols + 1 : cols;  // one too wide
        for (unsigned j = 0; j < n; ++j) {
          if (j) s += below(10) ? "," : ",,";
          s += fields[below(sizeof fields / sizeof *fields)];
        }
        s += below(20) ? "\n" : "\r\n";
      }
    }
    if (below(2)) s.pop_back();  // the last line without its line end
    expect_threads_agree("random file " + std::to_string(file), s);
    if (HasFailure()) return;
  }
}

TEST(ReadCsv, RefusesWhatCannotBeRead) {
  for (unsigned threads : {1u, 4u}) {
    EXPECT_EQ(load(testing::TempDir() + "absent.csv", false, ",", threads).status,
              kelvastrom::CsvStatus::cannot_read);
    EXPECT_EQ(load(testing::TempDir(), false, ",", threads).status,
              kelvastrom::CsvStatus::cannot_read);
  }
}
