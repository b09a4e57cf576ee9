// The CSV reader outside the VM, for bench/compare.exs: REPS loads of the
// same file with THREADS threads (0: one per core), the time of each.
//
//   bench_csv PATH THREADS REPS
#include <memory>

#include "common.h"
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
  if (argc != 4) bench::usage("PATH THREADS REPS");
  kelvastrom::CsvOptions options;
  options.threads = static_cast<unsigned>(std::atoi(argv[2]));
  std::vector<double> us;
  for (int i = 0, reps = std::atoi(argv[3]); i < reps; ++i) {
    std::unique_ptr<double[]> values;
    const auto t0 = bench::Clock::now();
    if (kelvastrom::read_csv(argv[1], options, alloc_values, &values) != kelvastrom::CsvStatus::ok)
      bench::die(std::string(argv[1]) + ": not loaded");
    us.push_back(bench::micros(t0));
  }
  bench::print_times(us);
  return 0;
}
