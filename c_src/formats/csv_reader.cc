// Delimited text files of numbers, read on several threads.
//
// The file's bytes are shared out in equal ranges, a few per thread, which
// the threads take one after another as they finish the last (a range's
// lines are read by whichever thread takes it). A range holds the lines
// that start in it: its reader finds the first line start at or after the
// range's start and reads on to the first one at or after its end. From a
// line start the pieces fall exactly as for one reader going through the
// whole file, so each range's lines are cut alone. The counting pass gives
// each range's piece count, and so the row of its first piece; the filling
// pass fills the rows of each range. With one range per thread, a thread
// that the machine's other work held back kept the whole call waiting: on
// 15 cores under load, the last range of the filling pass ended 5-10 ms
// after the median one, of a 19-26 ms call.
// When the file changed in between, so that a range no longer holds the
// pieces it held, the filling pass is done again by one thread over the whole
// file, which gives what a single reader gives.
#include "formats/csv_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "formats/csv_field.h"
#include "formats/files.h"

namespace kelvastrom {

namespace {

// Each reader reads its range in blocks of this size.
constexpr size_t kBlockSize = size_t{128} << 10;
// Ranges a thread takes in turn, at most, and the fewest bytes a range is
// given past one per thread: the counting pass reads a block past each
// range's end to find its last line's end.
constexpr unsigned kRangesPerThread = 8;
constexpr uint64_t kMinSharedRange = uint64_t{1} << 20;

enum ByteKind : unsigned char { kFieldByte = 0, kDelimiter = 1, kLineEnd = 2 };

// The delimiter bytes as a table, so that a byte is classed with one load.
// NUL ends the line (fgets ends the text it returns with one) and is never a
// delimiter: the set is a C string.
struct DelimiterSet {
  unsigned char kind[256];
  // Sets of up to four bytes are also kept as a list (padded with repeats),
  // for the counting loop, which the compiler vectorises for them.
  static constexpr int kFew = 4;
  unsigned char few[kFew];
  int size = 0;
  // No byte of the set can be part of a decimal number, so a number read
  // from a field's start never runs past the field's end.
  bool numbers_whole = true;

  explicit DelimiterSet(const char* delimiters) {
    std::memset(kind, kFieldByte, sizeof kind);
    for (const char* p = delimiters; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (kind[c] == kDelimiter) continue;
      kind[c] = kDelimiter;
      if (size < kFew) few[size] = c;
      ++size;
      if (std::strchr("0123456789.eE+-", c)) numbers_whole = false;
    }
    for (int i = size; i < kFew; ++i) few[i] = size ? few[0] : 0;
    kind[0] = kLineEnd;
  }
  unsigned char of(const char* p) const { return kind[static_cast<unsigned char>(*p)]; }
};

// Walks the fields of one line. The position lives in the splitter, which
// belongs to one thread.
class FieldSplitter {
 public:
  FieldSplitter(const DelimiterSet& set, char* line) : set_(set), pos_(line) {}

  // The next field as [*begin, *end); false when the line has no more.
  // *end is the delimiter or the NUL that follows the field.
  bool next(char** begin, char** end) {
    if (!start(begin)) return false;
    finish(*begin, end);
    return true;
  }

  // The same in two steps: start() finds the next field's first byte,
  // finish() its end, scanning on from `from`, a byte within the field.
  bool start(char** begin) {
    while (set_.of(pos_) == kDelimiter) ++pos_;
    *begin = pos_;
    return *pos_ != '\0';
  }
  void finish(char* from, char** end) {
    pos_ = from;
    while (set_.of(pos_) == kFieldByte) ++pos_;
    *end = pos_;
  }

 private:
  const DelimiterSet& set_;
  char* pos_;
};

inline bool in_few(const unsigned char* d, unsigned char c) {
  return (c == d[0]) | (c == d[1]) | (c == d[2]) | (c == d[3]);
}

// A field starts at every byte that is not a delimiter and follows a
// delimiter or the line's start.
uint32_t count_fields(const DelimiterSet& set, char* line) {
  if (set.size == 0) return line[0] != '\0';
  if (set.size <= DelimiterSet::kFew) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(line);
    const size_t len = std::strlen(line);
    if (len == 0) return 0;
    const unsigned char* d = set.few;
    uint32_t n = !in_few(d, s[0]);
    for (size_t i = 1; i < len; ++i) {
      n += static_cast<uint32_t>(!in_few(d, s[i])) & static_cast<uint32_t>(in_few(d, s[i - 1]));
    }
    return n;
  }
  FieldSplitter fields(set, line);
  char *begin, *end;
  uint32_t n = 0;
  while (fields.next(&begin, &end)) ++n;
  return n;
}

// Fills out[0..ncols) from the fields of one line, zeros where it has fewer;
// false if it has more.
bool fill_row(const DelimiterSet& set, char* line, const char* line_limit, double* out,
              uint32_t ncols) {
  FieldSplitter splitter(set, line);
  char *begin, *end;
  uint32_t j = 0;
  if (set.numbers_whole) {
    // Read the number first and find the field's end after it: one pass over
    // the bytes for the common field that is just a number.
    while (splitter.start(&begin)) {
      if (j == ncols) return false;
      double v;
      const char* q = eight_byte_decimal(begin, &v);
      if (q == nullptr) q = short_decimal(begin, &v);
      if (q == nullptr) q = plain_decimal(begin, line_limit, &v);
      if (q != nullptr) {
        splitter.finish(const_cast<char*>(q), &end);
      } else {
        splitter.finish(begin, &end);
        v = field_value(begin, end);
      }
      out[j++] = v;
    }
  } else {
    while (splitter.next(&begin, &end)) {
      if (j == ncols) return false;
      out[j++] = field_value(begin, end);
    }
  }
  std::fill(out + j, out + ncols, 0.0);
  return true;
}

// One thread's buffer, made by the thread that uses it and kept for both
// passes.
struct ReadBuffer {
  MallocPtr<char> data;
  bool get() {
    if (!data) data.reset(static_cast<char*>(std::malloc(PieceReader::buffer_size(kBlockSize))));
    return data != nullptr;
  }
  const char* end() const { return data.get() + PieceReader::buffer_size(kBlockSize); }
};

// One range of the file.
struct Region {
  uint64_t from = 0, to = 0;    // it holds the lines that start in [from, to)
  uint64_t begin = 0, end = 0;  // their bytes, found by the counting pass
  uint64_t pieces = 0;          // how many pieces they are
  uint64_t first_piece = 0;     // the index in the file of the first of them
  uint32_t last_fields = 0;     // fields of its last piece, if that ends the file
  bool failed = false;          // a read error
  bool no_memory = false;
  // Filling pass:
  bool too_wide = false;  // a row within the matrix has more fields than columns
  bool changed = false;   // it no longer holds the pieces it held
};

void count_region(int fd, const DelimiterSet& set, ReadBuffer& buf, Region& r) {
  if (!buf.get()) {
    r.no_memory = true;
    return;
  }
  // Reading from the byte before the range finds a line that starts right
  // at the range's start.
  PieceReader pieces(fd, buf.data.get(), kBlockSize, r.from == 0 ? 0 : r.from - 1);
  char *b, *e;
  bool aligned = r.from == 0;
  while (!aligned && pieces.next(&b, &e) && pieces.offset() < r.to) aligned = e[-1] == '\n';
  r.failed = pieces.failed();
  if (!aligned) return;  // no line starts in the range
  r.begin = pieces.offset();
  while (pieces.next(&b, &e)) {
    ++r.pieces;
    // A piece that ends the data read so far is still whole in the buffer;
    // the last piece of the file is such a piece.
    if (pieces.at_data_end()) r.last_fields = count_fields(set, b);
    if (e[-1] == '\n' && pieces.offset() >= r.to) break;
  }
  r.failed = pieces.failed();
  r.end = pieces.offset();
}

// Fills the rows of the region's pieces. The last region reads on to the
// end of the file (which may have grown) and fills zeros past what it finds
// (it may have shrunk); the others read only the bytes they counted and note
// when those no longer are the same pieces.
void fill_region(int fd, const DelimiterSet& set, bool header, bool last, uint32_t nrows,
                 uint32_t ncols, double* data, ReadBuffer& buf, Region& r) {
  if (!buf.get()) {
    r.no_memory = true;
    return;
  }
  PieceReader pieces(fd, buf.data.get(), kBlockSize, r.begin, last ? PieceReader::kNoLimit : r.end);
  uint64_t index = r.first_piece;
  bool line_ended = true;
  char *b, *e;
  while (pieces.next(&b, &e)) {
    if (!last && index == r.first_piece + r.pieces) break;  // more pieces than counted
    const uint64_t i = index++;
    line_ended = e[-1] == '\n';
    if (header && i == 0) continue;
    const uint64_t row = i - header;
    if (row >= nrows) break;
    // Numbers stop at the NUL that ends the piece, so the buffer's end is a
    // safe limit for reading them.
    if (!fill_row(set, b, buf.end(), data + row * ncols, ncols)) {
      r.too_wide = true;
      return;
    }
  }
  r.failed = pieces.failed();
  if (last) {
    const uint64_t filled = index - (header && index > 0);
    if (filled < nrows) std::fill(data + filled * ncols, data + uint64_t{nrows} * ncols, 0.0);
  } else {
    r.changed = index != r.first_piece + r.pieces || !line_ended || pieces.offset() != r.end;
  }
}

// Runs work(0), ..., work(n - 1) at once, work(0) on the calling thread. An
// index whose thread cannot be started runs on the calling thread as well.
template <typename Work>
void run_parallel(unsigned n, const Work& work) {
  std::vector<std::thread> threads;
  unsigned started = 0;
  try {
    threads.reserve(n - 1);
    for (unsigned i = 1; i < n; ++i) {
      threads.emplace_back([&work, i] { work(i); });
      ++started;
    }
  } catch (...) {
    // Fewer threads than asked for: the rest run here.
  }
  for (unsigned i = 1 + started; i < n; ++i) work(i);
  work(0);
  for (std::thread& t : threads) t.join();
}

// At most one per byte, so that every range holds at least one.
unsigned thread_count(const CsvOptions& options, uint64_t size) {
  uint64_t n = options.threads;
  if (n == 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    n = std::min<uint64_t>(cores, size / std::max<uint64_t>(options.min_region, 1));
  }
  return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>({n, size, 64})));
}

// One per thread, more for a large file (kRangesPerThread, kMinSharedRange);
// at most one per byte. One thread reads the file as one range: nothing
// waits on it, and it is what the others must agree with.
unsigned range_count(unsigned threads, uint64_t size) {
  if (threads == 1) return 1;
  const uint64_t more = std::min<uint64_t>(uint64_t{threads} * kRangesPerThread, size / kMinSharedRange);
  return static_cast<unsigned>(std::min<uint64_t>(std::max<uint64_t>(threads, more), size));
}

// work(thread, range) for every range, the ranges taken in order by the
// threads as each finishes its last.
template <typename Work>
void run_ranges(unsigned threads, unsigned ranges, const Work& work) {
  std::atomic<unsigned> next{0};
  run_parallel(std::min(threads, ranges), [&](unsigned t) {
    for (unsigned k = next.fetch_add(1, std::memory_order_relaxed); k < ranges;
         k = next.fetch_add(1, std::memory_order_relaxed)) {
      work(t, k);
    }
  });
}

// Regular files only, opened without blocking (see open_regular_file).
struct OpenFile {
  FilePtr file;
  explicit OpenFile(const char* path) : file(open_regular_file(path)) {}
  int fd() const { return fileno(file.get()); }
};

}  // namespace

CsvStatus read_csv(const char* path, const CsvOptions& options, CsvAlloc alloc, void* ctx) {
  const DelimiterSet set(options.delimiters);
  std::vector<Region> regions;
  std::vector<ReadBuffer> buffers;  // one per thread
  unsigned threads = 1;

  // Counting pass: the pieces of every region, and the fields of the file's
  // last piece, which give the column count. A stored line wider than the
  // last one fails the filling pass, and so the call.
  {
    OpenFile f(path);
    if (!f.file) return CsvStatus::cannot_read;
    struct stat st;
    if (::fstat(f.fd(), &st) != 0) return CsvStatus::cannot_read;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    threads = thread_count(options, size);
    const unsigned n = range_count(threads, size);
    try {
      regions.resize(n);
      buffers.resize(threads);
    } catch (...) {
      return CsvStatus::no_memory;
    }
    auto start = [&](unsigned k) { return size / n * k + size % n * k / n; };
    for (unsigned k = 0; k < n; ++k) {
      regions[k].from = start(k);
      regions[k].to = k + 1 == n ? PieceReader::kNoLimit : start(k + 1);
    }
    run_ranges(threads, n, [&](unsigned t, unsigned k) {
      count_region(f.fd(), set, buffers[t], regions[k]);
    });
  }
  uint64_t lines = 0;
  uint32_t fields = 0;
  size_t last = 0;  // the last region with pieces: it ends the file
  for (size_t k = 0; k < regions.size(); ++k) {
    Region& r = regions[k];
    if (r.failed) return CsvStatus::cannot_read;
    if (r.no_memory) return CsvStatus::no_memory;
    r.first_piece = lines;
    lines += r.pieces;
    if (r.pieces) {
      last = k;
      fields = r.last_fields;
    }
  }
  if (options.header && lines > 0) --lines;
  if (lines > UINT32_MAX) return CsvStatus::too_many_rows;
  const uint32_t nrows = static_cast<uint32_t>(lines), ncols = fields;

  double* data = alloc(nrows, ncols, ctx);
  if (data == nullptr) return CsvStatus::no_memory;

  // Filling pass. Each cell is written once: by its field, or with 0.0 when
  // its line has fewer fields. Lines past the counted ones (the file grew in
  // between) are not read; a line wider than ncols fails the call.
  OpenFile f(path);
  if (!f.file) return CsvStatus::cannot_read;
  regions.resize(last + 1);
  run_ranges(threads, static_cast<unsigned>(regions.size()), [&](unsigned t, unsigned k) {
    if (regions[k].pieces == 0 && k != last) return;
    fill_region(f.fd(), set, options.header, k == last, nrows, ncols, data, buffers[t], regions[k]);
  });
  // The first region that changed or holds a row too wide decides: the rows
  // before it are the file's.
  for (const Region& r : regions) {
    if (r.failed) return CsvStatus::cannot_read;
    if (r.no_memory) return CsvStatus::no_memory;
    if (r.too_wide) return CsvStatus::too_wide;
    if (r.changed) {
      Region whole;
      fill_region(f.fd(), set, options.header, true, nrows, ncols, data, buffers[0], whole);
      if (whole.failed) return CsvStatus::cannot_read;
      if (whole.no_memory) return CsvStatus::no_memory;
      return whole.too_wide ? CsvStatus::too_wide : CsvStatus::ok;
    }
  }
  return CsvStatus::ok;
}

}  // namespace kelvastrom
