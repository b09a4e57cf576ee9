// The fixed module's matrix functions: lists in and out, positions, row
// append, scalar and element-wise arithmetic (the record is vm/matrix.h).
#include "vm/matrix.h"

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vm/scheduling.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

// Reads exactly `count` numbers of the proper list `row` into `out`.
bool read_row(ErlNifEnv* env, ERL_NIF_TERM row, uint32_t count, double* out) {
  ERL_NIF_TERM head;
  for (uint32_t j = 0; j < count; ++j) {
    if (!enif_get_list_cell(env, row, &head, &row)) return false;
    if (!get_number(env, head, &out[j])) return false;
  }
  return enif_is_empty_list(env, row);
}

// Reads a row or column number counted from 1 into an index below `count`.
bool get_index(ErlNifEnv* env, ERL_NIF_TERM term, uint32_t count, uint32_t* index) {
  unsigned n;
  if (!enif_get_uint(env, term, &n)) return false;
  *index = n - 1u;  // 0 wraps around and fails like any number past the count
  return *index < count;
}

}  // namespace

NATIVE(fixed, create_matrix, 3, 0) {
  unsigned nrows, ncols;
  if (!enif_get_uint(env, argv[0], &nrows) || nrows == 0) return enif_make_badarg(env);
  if (!enif_get_uint(env, argv[1], &ncols) || ncols == 0) return enif_make_badarg(env);
  if (leave_normal_scheduler(uint64_t{nrows} * ncols > normal_limit::kListValues)) {
    return continue_dirty<create_matrix>(env, "create_matrix", argc, argv);
  }
  ResourcePtr<Matrix> m = alloc_matrix(env, nrows, ncols);
  if (!m) return enif_make_badarg(env);

  ERL_NIF_TERM rows = argv[2], row;
  for (uint32_t i = 0; i < nrows; ++i) {
    if (!enif_get_list_cell(env, rows, &row, &rows)) return enif_make_badarg(env);
    if (!read_row(env, row, ncols, m->data + size_t{i} * ncols)) return enif_make_badarg(env);
  }
  if (!enif_is_empty_list(env, rows)) return enif_make_badarg(env);
  return make_resource_term(env, m);
}

NATIVE(fixed, matrix_pos, 3, 0) {
  const Matrix* m = get_matrix(env, argv[0]);
  uint32_t row, col;
  if (!m || !get_index(env, argv[1], m->nrows, &row) || !get_index(env, argv[2], m->ncols, &col)) {
    return enif_make_badarg(env);
  }
  return enif_make_double(env, m->data[size_t{row} * m->ncols + col]);
}

NATIVE(fixed, size_of_matrix, 1, 0) {
  const Matrix* m = get_matrix(env, argv[0]);
  if (!m) return enif_make_badarg(env);
  return enif_make_tuple2(env, enif_make_uint(env, m->nrows), enif_make_uint(env, m->ncols));
}

// Built from the last value backwards by prepending, so nothing is reversed.
NATIVE(fixed, matrix_to_lists, 1, 0) {
  const Matrix* m = get_matrix(env, argv[0]);
  if (!m) return enif_make_badarg(env);
  if (leave_normal_scheduler(uint64_t{m->nrows} * m->ncols > normal_limit::kListValues)) {
    return continue_dirty<matrix_to_lists>(env, "matrix_to_lists", argc, argv);
  }
  ERL_NIF_TERM rows = enif_make_list(env, 0);
  for (uint32_t r = m->nrows; r-- > 0;) {
    const double* values = m->data + size_t{r} * m->ncols;
    ERL_NIF_TERM row = enif_make_list(env, 0);
    for (uint32_t c = m->ncols; c-- > 0;) {
      // A value that is not finite has no float term: enif_make_double then
      // gives the bad-argument exception value, which must be returned at
      // once. Put in a list cell it corrupts the heap that the garbage
      // collector scans after the call.
      if (!std::isfinite(values[c])) return enif_make_badarg(env);
      row = enif_make_list_cell(env, enif_make_double(env, values[c]), row);
    }
    rows = enif_make_list_cell(env, row, rows);
  }
  return rows;
}

NATIVE(fixed, append_to_matrix, 2, 0) {
  const Matrix* src = get_matrix(env, argv[0]);
  if (!src) return enif_make_badarg(env);
  const uint32_t n = src->nrows, c = src->ncols;
  // The copy, and the new row read from its list.
  if (leave_normal_scheduler(uint64_t{n} * c > normal_limit::kValues ||
                             c > normal_limit::kListValues)) {
    return continue_dirty<append_to_matrix>(env, "append_to_matrix", argc, argv);
  }
  if (n == UINT32_MAX) return enif_make_badarg(env);  // n + 1 rows have no 32-bit count
  ResourcePtr<Matrix> m = alloc_matrix(env, n + 1, c);
  if (!m) return enif_make_badarg(env);
  const size_t old_count = size_t{n} * c;
  if (old_count) std::memcpy(m->data, src->data, old_count * sizeof(double));

  ERL_NIF_TERM row, rest;
  if (!enif_get_list_cell(env, argv[1], &row, &rest)) return enif_make_badarg(env);
  if (!read_row(env, row, c, m->data + old_count)) return enif_make_badarg(env);
  if (!enif_is_empty_list(env, rest)) return enif_make_badarg(env);
  return make_resource_term(env, m);
}

namespace {

// The loops below run over plain arrays of a known length with no aliasing
// between source and result, which is what the compiler needs to vectorise
// them. A result larger than the caches is written with streaming stores:
// an ordinary store first reads the line it writes into the cache, so a
// fresh result larger than the caches cost as many reads as writes. The
// stores skip that read (docs/performance.md, "Benchmarks", has the
// figures against NumPy).
constexpr size_t kStreamValues = size_t{1} << 19;  // 4 MiB of doubles

// Writes the first values of a large result two at a time with streaming
// stores; returns where the plain loop goes on (0 for a small result, or
// one not on a pair's boundary, which alloc_matrix's 64-byte alignment
// rules out).
template <typename Pair>
size_t stream(double* __restrict out, size_t count, Pair pair) {
  size_t k = 0;
#if defined(__SSE2__)
  if (count < kStreamValues || reinterpret_cast<uintptr_t>(out) % sizeof(__m128d) != 0) return 0;
  for (; k + 2 <= count; k += 2) _mm_stream_pd(out + k, pair(k));
  _mm_sfence();
#else
  (void)out, (void)count, (void)pair;
#endif
  return k;
}

#if defined(__SSE2__)
inline __m128d pair_at(const double* p) { return _mm_loadu_pd(p); }
inline __m128d pair_of(double s) { return _mm_set1_pd(s); }
#else
inline double pair_at(const double* p) { return *p; }
inline double pair_of(double s) { return s; }
#endif

template <typename Op>
void scalar_loop(const double* __restrict in, double* __restrict out, size_t count, double s,
                 Op op) {
  const auto pair_s = pair_of(s);
  size_t k = stream(out, count, [&](size_t i) { return op(pair_at(in + i), pair_s); });
  for (; k < count; ++k) out[k] = op(in[k], s);
}

template <typename Op>
void elementwise_loop(const double* __restrict a, const double* __restrict b,
                      double* __restrict out, size_t count, Op op) {
  size_t k = stream(out, count, [&](size_t i) { return op(pair_at(a + i), pair_at(b + i)); });
  for (; k < count; ++k) out[k] = op(a[k], b[k]);
}

inline size_t count_of(const Matrix* m) { return size_t{m->nrows} * m->ncols; }

// The table function an operation belongs to, for its hop to a dirty
// scheduler: its name and its entry through the exception barrier.
struct Caller {
  const char* name;
  NifFunction entry;
  int argc;
};

ERL_NIF_TERM hop(ErlNifEnv* env, const Caller& caller, const ERL_NIF_TERM argv[]) {
  return enif_schedule_nif(env, caller.name, ERL_NIF_DIRTY_JOB_CPU_BOUND, caller.entry,
                           caller.argc, argv);
}

template <typename Op>
ERL_NIF_TERM scalar_op(ErlNifEnv* env, const Caller& caller, const ERL_NIF_TERM argv[],
                       bool refuse_zero, Op op) {
  const Matrix* src = get_matrix(env, argv[0]);
  if (!src) return enif_make_badarg(env);
  if (leave_normal_scheduler(count_of(src) > normal_limit::kValues)) {
    return hop(env, caller, argv);
  }
  double s;
  if (!enif_get_double(env, argv[1], &s)) return enif_make_badarg(env);
  if (refuse_zero && s == 0.0) return enif_make_badarg(env);  // 0.0 and -0.0 alike
  ResourcePtr<Matrix> m = alloc_matrix(env, src->nrows, src->ncols);
  if (!m) return enif_make_badarg(env);
  scalar_loop(src->data, m->data, count_of(src), s, op);
  return make_resource_term(env, m);
}

template <typename Op>
ERL_NIF_TERM elementwise_op(ErlNifEnv* env, const Caller& caller, const ERL_NIF_TERM argv[],
                            Op op) {
  const Matrix* a = get_matrix(env, argv[0]);
  if (!a) return enif_make_badarg(env);
  if (leave_normal_scheduler(count_of(a) > normal_limit::kValues)) {
    return hop(env, caller, argv);
  }
  const Matrix* b = get_matrix(env, argv[1]);
  if (!b) return enif_make_badarg(env);
  if (a->nrows != b->nrows || a->ncols != b->ncols) return enif_make_badarg(env);
  ResourcePtr<Matrix> m = alloc_matrix(env, a->nrows, a->ncols);
  if (!m) return enif_make_badarg(env);
  elementwise_loop(a->data, b->data, m->data, count_of(a), op);
  return make_resource_term(env, m);
}

struct Plus {
  template <typename T>
  T operator()(T x, T y) const { return x + y; }
};
struct Minus {
  template <typename T>
  T operator()(T x, T y) const { return x - y; }
};
struct Times {
  template <typename T>
  T operator()(T x, T y) const { return x * y; }
};
struct Over {
  template <typename T>
  T operator()(T x, T y) const { return x / y; }
};

}  // namespace

NATIVE(fixed, add_scalar_to_matrix, 2, 0) {
  return scalar_op(env, {"add_scalar_to_matrix", barrier<add_scalar_to_matrix>, argc}, argv, false, Plus());
}

NATIVE(fixed, subtract_scalar_from_matrix, 2, 0) {
  return scalar_op(env, {"subtract_scalar_from_matrix", barrier<subtract_scalar_from_matrix>, argc}, argv, false, Minus());
}

NATIVE(fixed, multiply_matrix_with_scalar, 2, 0) {
  return scalar_op(env, {"multiply_matrix_with_scalar", barrier<multiply_matrix_with_scalar>, argc}, argv, false, Times());
}

NATIVE(fixed, divide_matrix_by_scalar, 2, 0) {
  return scalar_op(env, {"divide_matrix_by_scalar", barrier<divide_matrix_by_scalar>, argc}, argv, true, Over());
}

NATIVE(fixed, add_matrices, 2, 0) {
  return elementwise_op(env, {"add_matrices", barrier<add_matrices>, argc}, argv, Plus());
}

NATIVE(fixed, subtract_matrices, 2, 0) {
  return elementwise_op(env, {"subtract_matrices", barrier<subtract_matrices>, argc}, argv, Minus());
}

}  // namespace kelvastrom
