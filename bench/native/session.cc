// The floor under a session run: the same TensorFlow C calls in a plain
// process with the malloc settings the library makes at load. Every mode
// but memcpy takes GRAPH INPUT_OP OUTPUT_OP DTYPE DIMS INPUT.bin (the
// input's bytes, DTYPE a NumPy name, DIMS comma-separated) and ends with REPS.
//
//   bench_session run ... REPS
//       one warm-up run, then REPS runs on one persistent session (TensorFlow's
//       default configuration, as Kelvastrom.Session makes it): their times.
//       With BENCH_ON_CALLING_THREAD=1, each run's operations run one after
//       another on the calling thread (RunOptions inter_op_thread_pool -1),
//       as Kelvastrom.Session.run does for a graph that neither waits nor loops.
//   bench_session costs ... REPS
//       REPS calls as run_session makes them (a session without the graph
//       optimizer, one run, close), after one uncounted: the median µs of
//       create, first_run, next_run (a second run on it, outside the call) and close
//   bench_session threads THREADS ... REPS
//       THREADS threads running REPS runs each on one session: calls_per_s
//   bench_session memcpy BYTES REPS
//       copying BYTES into a block written before and into a fresh one:
//       the median µs of each (warm, fresh)
#include <optional>
#include <thread>

#include "common.h"
#include "vm/one_run_config.h"

namespace {

using bench::Clock;
using bench::micros;

struct Call {
  bench::Graph graph;
  TF_Output in, out;
  TF_Tensor* x;
  explicit Call(char** a)
      : graph(a[0]), in(graph.output(a[1])), out(graph.output(a[2])),
        x(bench::tensor_from_file(a[3], a[4], a[5])) {}
  ~Call() { TF_DeleteTensor(x); }
};

// RunOptions with inter_op_thread_pool -1 (field 3, -1 as a ten-byte varint).
const char kOnCallingThread[] = "\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";

void run(const Call& c, int reps) {
  bench::Session session(c.graph);
  bench::Status status;
  const char* inline_env = std::getenv("BENCH_ON_CALLING_THREAD");
  const TF_Buffer on_calling_thread{kOnCallingThread, sizeof kOnCallingThread - 1, nullptr};
  const TF_Buffer* options =
      inline_env && std::string(inline_env) == "1" ? &on_calling_thread : nullptr;
  session.run(c.in, c.x, c.out, status, options);
  std::vector<double> us;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    session.run(c.in, c.x, c.out, status, options);
    us.push_back(micros(t0));
  }
  bench::print_times(us);
}

void costs(const Call& c, int reps) {
  bench::Status status;
  std::vector<double> create, first_run, next_run, close;
  for (int r = 0; r <= reps; ++r) {
    const auto t0 = Clock::now();
    std::optional<bench::Session> session;
    session.emplace(c.graph, kelvastrom::kOneRunConfig, kelvastrom::kOneRunConfigSize);
    const auto t1 = Clock::now();
    session->run(c.in, c.x, c.out, status);
    const auto t2 = Clock::now();
    session->run(c.in, c.x, c.out, status);
    const auto t3 = Clock::now();
    session.reset();
    if (r == 0) continue;
    create.push_back(micros(t0, t1));
    first_run.push_back(micros(t1, t2));
    next_run.push_back(micros(t2, t3));
    close.push_back(micros(t3));
  }
  std::printf("create %.3f\nfirst_run %.3f\nnext_run %.3f\nclose %.3f\n", bench::median(create),
              bench::median(first_run), bench::median(next_run), bench::median(close));
}

void threads(const Call& c, int nthreads, int reps) {
  bench::Session session(c.graph);
  session.run(c.in, c.x, c.out, bench::Status());
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int k = 0; k < nthreads; ++k)
    workers.emplace_back([&] {
      bench::Status status;
      for (int r = 0; r < reps; ++r) session.run(c.in, c.x, c.out, status);
    });
  for (auto& w : workers) w.join();
  std::printf("calls_per_s %.1f\n", nthreads * reps / (micros(t0) / 1e6));
}

void copies(size_t bytes, int reps) {
  std::vector<char> src(bytes, 1), warm(bytes, 2);
  std::vector<double> t_warm, t_fresh;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    std::memcpy(warm.data(), src.data(), bytes);
    const auto t1 = Clock::now();
    char* fresh = static_cast<char*>(std::malloc(bytes));
    std::memcpy(fresh, src.data(), bytes);
    const auto t2 = Clock::now();
    if (fresh[bytes / 2] != 1) bench::die("the copy went wrong");
    std::free(fresh);
    t_warm.push_back(micros(t0, t1));
    t_fresh.push_back(micros(t1, t2));
  }
  std::printf("warm %.3f\nfresh %.3f\n", bench::median(t_warm), bench::median(t_fresh));
}

}  // namespace

int main(int argc, char** argv) {
  kelvastrom::apply_malloc_settings();  // as the library's load callback does
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "memcpy" && argc == 4) {
    copies(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
  } else if ((mode == "run" || mode == "costs") && argc == 9) {
    const Call c(argv + 2);
    (mode == "run" ? run : costs)(c, std::atoi(argv[8]));
  } else if (mode == "threads" && argc == 10) {
    threads(Call(argv + 3), std::atoi(argv[2]), std::atoi(argv[9]));
  } else {
    bench::usage("run|costs GRAPH INPUT_OP OUTPUT_OP DTYPE DIMS INPUT REPS | threads THREADS "
                 "GRAPH INPUT_OP OUTPUT_OP DTYPE DIMS INPUT REPS | memcpy BYTES REPS");
  }
  return 0;
}
