// Delimited text files of numbers into matrices.
//
// The file is read twice, in blocks cut into the pieces fgets would return
// (see PieceReader): once to count the rows and the columns (the fields of
// the last piece), once to fill a matrix that is allocated at its final size
// in between. Fields are maximal runs of
// bytes that are not in the delimiter set.
#include "csv.h"

#include <algorithm>

#include "csv_field.h"
#include "matrix.h"
#include "scheduling.h"

namespace kelvastrom {

namespace {

// Each pass reads the file in blocks of this size, cut into the pieces that
// fgets with a 500000-byte buffer would return; every piece counts as a line.
constexpr size_t kBlockSize = size_t{1} << 20;

enum ByteKind : unsigned char { kFieldByte = 0, kDelimiter = 1, kLineEnd = 2 };

// The delimiter bytes as a table, so that a byte is classed with one load.
// NUL ends the line (fgets ends the text it returns with one) and is never a
// delimiter, since the set stops at the first NUL of the argument.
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
// belongs to one call, so loads on several threads never share it.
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
    for (size_t i = 1; i < len; ++i) n += !in_few(d, s[i]) & in_few(d, s[i - 1]);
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
      if (q == nullptr && plain_decimal_start(begin, line_limit)) {
        q = clinger_decimal(begin, line_limit, &v);
      }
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

// The header atom's Latin-1 name is exactly "true".
bool read_header_flag(ErlNifEnv* env, ERL_NIF_TERM term, bool* header) {
  unsigned len;
  if (!enif_get_atom_length(env, term, &len, ERL_NIF_LATIN1)) return false;
  EnifPtr<char> name(static_cast<char*>(enif_alloc(size_t{len} + 1)));
  if (!name) return false;
  if (enif_get_atom(env, term, name.get(), len + 1, ERL_NIF_LATIN1) != static_cast<int>(len) + 1) {
    return false;
  }
  // Compared with its length, so that an atom such as :"true\0x" is not taken for true.
  *header = len == 4 && std::memcmp(name.get(), "true", 4) == 0;
  return true;
}

}  // namespace

ERL_NIF_TERM load_csv_as_matrix(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  ScratchString file;
  if (!file.init(env, argv[0])) return enif_make_badarg(env);
  if (leave_normal_scheduler(file_size(file.c_str()) > normal_limit::kCsvBytes)) {
    return continue_dirty(env, "load_csv_as_matrix", load_csv_as_matrix, argc, argv);
  }
  bool header;
  if (!read_header_flag(env, argv[1], &header)) return enif_make_badarg(env);
  ScratchString delimiter_str;
  if (!delimiter_str.init(env, argv[2])) return enif_make_badarg(env);
  const DelimiterSet delimiters(delimiter_str.c_str());

  // One read buffer, used by both passes in turn.
  const size_t buffer_size = PieceReader::buffer_size(kBlockSize);
  EnifPtr<char> buffer(static_cast<char*>(enif_alloc(buffer_size)));
  if (!buffer) return enif_make_badarg(env);

  // Counting pass: the pieces, and the fields of the last one, which give
  // the column count. A piece's fields are counted only when it ends the data
  // read so far, as the last piece of the file does: such a piece is still
  // whole in the buffer when the reader meets the end. A stored line wider
  // than the last one fails the filling pass, and so the call, before the
  // matrix is returned.
  uint64_t lines = 0;
  uint32_t fields = 0;
  {
    FilePtr f_init = open_regular_file(file.c_str());
    if (!f_init) return enif_make_badarg(env);
    PieceReader pieces(f_init.get(), buffer.get(), kBlockSize);
    char *begin, *end;
    while (pieces.next(&begin, &end)) {
      ++lines;
      if (pieces.at_data_end()) fields = count_fields(delimiters, begin);
    }
    // A read error (a directory, say) is no empty file.
    if (pieces.failed()) return enif_make_badarg(env);
  }
  if (header && lines > 0) --lines;
  if (lines > UINT32_MAX) return enif_make_badarg(env);
  const uint32_t nrows = static_cast<uint32_t>(lines), ncols = fields;
  // A short file can still describe many cells: short lines before a wide last one.
  if (leave_normal_scheduler(uint64_t{nrows} * ncols > normal_limit::kValues)) {
    return continue_dirty(env, "load_csv_as_matrix", load_csv_as_matrix, argc, argv);
  }

  ResourcePtr<Matrix> m = alloc_matrix(env, nrows, ncols);
  if (!m) return enif_make_badarg(env);

  // Filling pass. Each cell is written once: by its field, or with 0.0 when
  // its line has fewer fields. Lines past the counted ones (the file grew in
  // between) are not read; a line wider than ncols (it changed) fails the
  // call, which releases the matrix.
  {
    FilePtr f = open_regular_file(file.c_str());
    if (!f) return enif_make_badarg(env);
    PieceReader pieces(f.get(), buffer.get(), kBlockSize);
    bool flag = header;
    uint32_t row = 0;
    char *begin, *end;
    while (row < nrows && pieces.next(&begin, &end)) {
      if (flag) {
        flag = false;
        continue;
      }
      // Numbers stop at the NUL that ends the piece, so the buffer's end is a
      // safe limit for reading them.
      if (!fill_row(delimiters, begin, buffer.get() + buffer_size, m->data + size_t{row} * ncols,
                    ncols)) {
        return enif_make_badarg(env);
      }
      ++row;
    }
    if (pieces.failed()) return enif_make_badarg(env);
    // The file shrank in between: the rows it no longer has hold zeros.
    std::fill(m->data + size_t{row} * ncols, m->data + size_t{nrows} * ncols, 0.0);
  }
  return make_resource_term(env, m);
}

}  // namespace kelvastrom
