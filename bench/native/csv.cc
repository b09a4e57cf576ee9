// The CSV reader outside the VM, for bench/compare.exs: one load after
// another of the same file with a given number of threads (0: one per core),
// the time of each in microseconds on one line.
//
//   bench_csv PATH THREADS REPS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "formats/csv_reader.h"
#include "vm/memory.h"

namespace {

// Fresh memory left unset, with the huge-page advice of a matrix handle.
double* alloc_values(uint32_t rows, uint32_t cols, void* ctx) {
  auto* values = static_cast<std::unique_ptr<double[]>*>(ctx);
  const uint64_t count = uint64_t{rows} * cols + 1;
  values->reset(new (std::nothrow) double[count]);
  if (*values) kelvastrom::advise_huge_pages(values->get(), count * sizeof(double));
  return values->get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PATH THREADS REPS\n", argv[0]);
    return 2;
  }
  kelvastrom::CsvOptions options;
  options.threads = static_cast<unsigned>(std::atoi(argv[2]));
  const int reps = std::atoi(argv[3]);
  for (int i = 0; i < reps; ++i) {
    std::unique_ptr<double[]> values;
    const auto t0 = std::chrono::steady_clock::now();
    if (kelvastrom::read_csv(argv[1], options, alloc_values, &values) !=
        kelvastrom::CsvStatus::ok) {
      std::fprintf(stderr, "%s: not loaded\n", argv[1]);
      return 1;
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("%s%.1f", i ? " " : "", std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::printf("\n");
  return 0;
}
