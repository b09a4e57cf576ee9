// The CSV reader on raw bytes: its pieces against fgets' (a small block, so
// that pieces straddle the reader's refills), and whole loads on one thread
// against loads on several (the same refusal, or the same shape and bits).
//
// Input: one byte of settings (bit 0: header; bits 1-3: the delimiter set),
// then the file's contents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/csv_reader.h"

namespace {

struct Loaded {
  kelvastrom::CsvStatus status;
  uint32_t rows = 0, cols = 0;
  std::vector<uint64_t> bits;
};

double* alloc_into(uint32_t rows, uint32_t cols, void* ctx) {
  Loaded* out = static_cast<Loaded*>(ctx);
  out->rows = rows;
  out->cols = cols;
  out->bits.assign(uint64_t{rows} * cols + 1, 0x7ff4deadbeefcafe);
  return reinterpret_cast<double*>(out->bits.data());
}

Loaded load(const char* path, bool header, const char* delimiters, unsigned threads) {
  Loaded out;
  kelvastrom::CsvOptions options;
  options.header = header;
  options.delimiters = delimiters;
  options.threads = threads;
  out.status = kelvastrom::read_csv(path, options, alloc_into, &out);
  if (out.status != kelvastrom::CsvStatus::ok) out.bits.clear();
  return out;
}

std::vector<std::string> fgets_pieces(int fd) {
  std::vector<std::string> pieces;
  // The duplicate shares the file offset, which the last input's fgets moved.
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  FILE* f = fdopen(dup(fd), "rb");
  static char line[kelvastrom::PieceReader::kLineBufferSize];
  long at = 0;
  while (std::fgets(line, sizeof line, f)) {
    const long now = std::ftell(f);
    pieces.emplace_back(line, static_cast<size_t>(now - at));
    at = now;
  }
  std::fclose(f);
  return pieces;
}

std::vector<std::string> reader_pieces(int fd) {
  constexpr size_t kBlock = 4096;
  std::vector<std::string> pieces;
  // Not cleared: the reader clears what it reads past the data.
  std::unique_ptr<char[]> buffer(new char[kelvastrom::PieceReader::buffer_size(kBlock)]);
  kelvastrom::PieceReader reader(fd, buffer.get(), kBlock);
  char *begin, *end;
  while (reader.next(&begin, &end)) {
    if (*end != '\0') std::abort();
    pieces.emplace_back(begin, static_cast<size_t>(end - begin));
  }
  if (reader.failed()) std::abort();
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kDelimiters[] = {",", ", ;\t", "\n,", "", ",e", "-", ";", "\t\r"};
  const bool header = data[0] & 1;
  const char* delimiters = kDelimiters[(data[0] >> 1) & 7];

  static const int fd = memfd_create("csv", 0);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1)) {
    std::abort();
  }
  if (reader_pieces(fd) != fgets_pieces(fd)) std::abort();

  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const Loaded one = load(path.c_str(), header, delimiters, 1);
  for (unsigned threads : {2u, 5u}) {
    const Loaded many = load(path.c_str(), header, delimiters, threads);
    if (many.status != one.status || many.rows != one.rows || many.cols != one.cols ||
        many.bits != one.bits) {
      std::abort();
    }
  }
  return 0;
}
