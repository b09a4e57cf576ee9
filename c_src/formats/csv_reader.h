// Delimited text files of numbers into row-major arrays of doubles, with no
// Erlang in it: the NIF in csv.cc, the unit tests and the fuzz targets all
// call read_csv.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvastrom {

enum class CsvStatus { ok, cannot_read, too_wide, too_many_rows, no_memory };

struct CsvOptions {
  bool header = false;
  const char* delimiters = ",";  // each byte on its own, up to the first NUL
  // Threads that count and fill pieces of the file at once; 0 takes one per
  // core, fewer for a small file (see min_region).
  unsigned threads = 0;
  // With threads == 0, no thread is given fewer bytes than this.
  uint64_t min_region = uint64_t{1} << 20;
};

// Gives room for rows x cols values, or null when memory is short. Called
// once, between the passes.
using CsvAlloc = double* (*)(uint32_t rows, uint32_t cols, void* ctx);

// Reads the file at `path` twice: once to count the rows (every piece that
// fgets with a 500000-byte buffer would return is a row) and the columns
// (the fields of the last piece), once to fill the array that `alloc` gave,
// each row from its piece's fields, zeros where a piece has fewer. The
// header, if asked for, is the first piece. Refuses anything that is not a
// regular file or cannot be read (cannot_read), a row with more fields than
// the columns (too_wide), more rows than 2^32 - 1. Gives the same values and
// the same refusals whatever the number of threads.
CsvStatus read_csv(const char* path, const CsvOptions& options, CsvAlloc alloc, void* ctx);

// Cuts a file, from a given offset, into the pieces that fgets with a buffer
// of kLineBufferSize bytes returns: at most kMaxPiece bytes, up to and
// including a line feed, the last one possibly without. The file is read in
// blocks with pread into one caller-given buffer, and each piece is handed
// out in place, followed by a NUL that stands in for the next byte until the
// next call, as fgets ends its text with one. A piece that straddles two
// blocks is moved to the buffer's start before the next block is read after
// it. A limit, if given, is taken for the end of the file.
class PieceReader {
 public:
  static constexpr int kLineBufferSize = 500000;
  static constexpr size_t kMaxPiece = kLineBufferSize - 1;
  // Bytes after the data that are readable (zeroed at each read), for
  // readers that load a few bytes at a time.
  static constexpr size_t kPadding = 64;
  static constexpr size_t buffer_size(size_t block) { return kMaxPiece + block + kPadding; }
  static constexpr uint64_t kNoLimit = UINT64_MAX;

  // `buffer` holds buffer_size(block) bytes.
  PieceReader(int fd, char* buffer, size_t block, uint64_t offset = 0, uint64_t limit = kNoLimit)
      : fd_(fd),
        buf_(buffer),
        block_(block),
        pos_(buffer),
        end_(buffer),
        offset_(offset),
        limit_(limit) {
    std::memset(buffer, 0, kPadding);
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
  // The file offset just after the piece last handed out.
  uint64_t offset() const { return offset_ - static_cast<uint64_t>(end_ - pos_); }
  bool failed() const { return failed_; }

 private:
  void refill() {
    const size_t avail = static_cast<size_t>(end_ - pos_);
    std::memmove(buf_, pos_, avail);
    pos_ = buf_;
    end_ = buf_ + avail;
    size_t want = block_;
    if (limit_ - offset_ < want) want = static_cast<size_t>(limit_ - offset_);
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, end_ + got, want - got, static_cast<off_t>(offset_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed_ = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    end_ += got;
    offset_ += got;
    std::memset(end_, 0, kPadding);
    if (got < block_) eof_ = true;
  }

  int fd_;
  char* buf_;
  size_t block_;
  char* pos_;  // the data not yet handed out: [pos_, end_)
  char* end_;
  uint64_t offset_;  // the file offset of end_
  uint64_t limit_;
  char* held_ = nullptr;  // where the NUL after the last piece stands
  char held_byte_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace kelvastrom
