// serving GRAPH INPUT_OP OUTPUT_OP FEATURES BATCH PARTITIONS THREADS POOLS SECONDS
//
// The floor under Kelvastrom.Serving: PARTITIONS threads, each running
// batches of BATCH rows of FEATURES float32 values back to back for
// SECONDS, in a plain process with the malloc settings the library makes at
// load. POOLS says how the partitions share TensorFlow's threads:
//   shared      one session for all partitions, TensorFlow's process-wide
//               pools (THREADS as the first session's intra-op threads; 0
//               leaves TensorFlow's default)
//   session     one session per partition, each with its own intra-op pool
//               of THREADS threads (TF_OVERRIDE_GLOBAL_THREADPOOL) and its
//               own inter-op pool (use_per_session_threads)
// Prints items_per_s, batch_ms (the median run of one batch as a
// partition saw it) and threads (the process's threads while they ran).
#include <dirent.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common.h"

namespace {

using bench::Clock;
using bench::die;

int thread_count() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A ConfigProto: intra_op_parallelism_threads (2), use_per_session_threads (9).
std::string config(int intra, bool per_session) {
  std::string c;
  if (intra > 0) {
    c += static_cast<char>(2 << 3);
    for (unsigned v = static_cast<unsigned>(intra); ; v >>= 7) {
      if (v < 0x80) { c += static_cast<char>(v); break; }
      c += static_cast<char>(0x80 | (v & 0x7f));
    }
  }
  if (per_session) c += std::string{static_cast<char>(9 << 3), 1};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  kelvastrom::apply_malloc_settings();  // as the library's load callback does
  if (argc != 10)
    bench::usage("GRAPH INPUT_OP OUTPUT_OP FEATURES BATCH PARTITIONS THREADS shared|session SECONDS");
  const int64_t features = std::atoll(argv[4]), batch = std::atoll(argv[5]);
  const int partitions = std::atoi(argv[6]), threads = std::atoi(argv[7]);
  const bool per_session = std::strcmp(argv[8], "session") == 0;
  if (!per_session && std::strcmp(argv[8], "shared") != 0) die("POOLS is shared or session");
  const double seconds = std::atof(argv[9]);
  // Read by TensorFlow when it makes its first CPU device, not at load.
  if (per_session) setenv("TF_OVERRIDE_GLOBAL_THREADPOOL", "1", 1);

  const bench::Graph graph(argv[1]);
  const TF_Output in = graph.output(argv[2]), out = graph.output(argv[3]);
  const std::string cfg = config(threads, per_session);
  std::vector<std::unique_ptr<bench::Session>> sessions;
  for (int p = 0; p < (per_session ? partitions : 1); ++p)
    sessions.push_back(std::make_unique<bench::Session>(graph, cfg.data(), cfg.size()));

  const int64_t dims[2] = {batch, features};
  std::vector<float> rows(static_cast<size_t>(batch * features));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i % 255) / 255.0f;
  // A fresh input tensor per batch, as a serving stacks one.
  auto run_once = [&](const bench::Session& s, TF_Status* st) {
    TF_Tensor* input = TF_AllocateTensor(TF_FLOAT, dims, 2, rows.size() * sizeof(float));
    std::memcpy(TF_TensorData(input), rows.data(), rows.size() * sizeof(float));
    s.run(in, input, out, st);
    TF_DeleteTensor(input);
  };
  for (auto& s : sessions) run_once(*s, bench::Status());

  std::atomic<int64_t> items{0};
  std::atomic<int> peak_threads{0};
  std::vector<std::vector<double>> times(partitions);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int p = 0; p < partitions; ++p) {
    workers.emplace_back([&, p] {
      bench::Status st;
      const bench::Session& s = *sessions[per_session ? p : 0];
      while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        run_once(s, st);
        times[p].push_back(bench::micros(t0) / 1000);
        items += batch;
        if (p == 0 && times[p].size() == 3) peak_threads = thread_count();
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = bench::micros(start) / 1e6;
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::printf("items_per_s %.0f\nbatch_ms %.2f\nthreads %d\n", items / elapsed, bench::median(all),
              peak_threads.load());
  return 0;
}
