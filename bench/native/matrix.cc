// The plain C++ side of bench/matrix_bench.exs.
//
//   bench_matrix gen-csv PATH ROWS COLS    writes a numeric CSV file
//   bench_matrix loops A B REPS            element-wise loops over the doubles in files A and B
//
// `loops` prints one line per loop: "name median_ns_per_element". The
// "_fresh" variants allocate and free the result on every repetition, as
// every matrix operation must; the others write into one result array.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

bool read_doubles(const char* path, std::vector<double>& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out.resize(static_cast<size_t>(size) / sizeof(double));
  const bool ok = std::fread(out.data(), sizeof(double), out.size(), f) == out.size();
  std::fclose(f);
  return ok;
}

__attribute__((noinline)) void add_loop(const double* __restrict a, const double* __restrict b,
                                        double* __restrict out, size_t n) {
  for (size_t k = 0; k < n; ++k) out[k] = a[k] + b[k];
}

__attribute__((noinline)) void mul_loop(const double* __restrict a, double s,
                                        double* __restrict out, size_t n) {
  for (size_t k = 0; k < n; ++k) out[k] = a[k] * s;
}

template <typename F>
double median_ns(int reps, size_t n, F f) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int loops(const char* a_path, const char* b_path, int reps) {
  std::vector<double> a, b;
  if (!read_doubles(a_path, a) || !read_doubles(b_path, b) || a.size() != b.size()) {
    std::fprintf(stderr, "cannot read %s and %s\n", a_path, b_path);
    return 1;
  }
  const size_t n = a.size();
  std::vector<double> out(n);
  double sink = 0;
  const double s = 1.0000001;
  const double add = median_ns(reps, n, [&] { add_loop(a.data(), b.data(), out.data(), n); });
  const double mul = median_ns(reps, n, [&] { mul_loop(a.data(), s, out.data(), n); });
  const double add_fresh = median_ns(reps, n, [&] {
    double* o = static_cast<double*>(std::malloc(n * sizeof(double)));
    add_loop(a.data(), b.data(), o, n);
    sink += o[n / 2];
    std::free(o);
  });
  const double mul_fresh = median_ns(reps, n, [&] {
    double* o = static_cast<double*>(std::malloc(n * sizeof(double)));
    mul_loop(a.data(), s, o, n);
    sink += o[n / 2];
    std::free(o);
  });
  std::printf("add %.4f\nmul %.4f\nadd_fresh %.4f\nmul_fresh %.4f\n", add, mul, add_fresh,
              mul_fresh);
  std::printf("sink %g\n", sink + out[n / 3]);  // keeps the loops from being dropped
  return 0;
}

int gen_csv(const char* path, long rows, int cols) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
  for (long r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) std::fprintf(f, c ? ",%.5f" : "%.5f", dist(rng));
    std::fputc('\n', f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "gen-csv") == 0) {
    return gen_csv(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 5 && std::strcmp(argv[1], "loops") == 0) {
    return loops(argv[2], argv[3], std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: %s gen-csv PATH ROWS COLS | loops A B REPS\n", argv[0]);
  return 2;
}
