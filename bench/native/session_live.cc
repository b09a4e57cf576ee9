// session_live GRAPH.pb INPUT_OP OUTPUT_OP DTYPE D0,D1,... INPUT.bin REPS THREADS
// session_live memcpy BYTES REPS
//
// The floor under Kelvastrom.Session.run: the same TF_SessionRun calls on one
// persistent session in a plain process, with the malloc setting the library
// makes at load. DTYPE is a TF_DataType number; INPUT.bin holds the input's
// bytes. After one warm-up run, prints the median nanoseconds of REPS
// sequential runs (run_ns), then, unless THREADS is 0, the calls per second
// of THREADS threads running REPS calls each on the same session
// (threads_calls_per_s).
// `memcpy` prints the median nanoseconds of copying BYTES into a block
// written before (warm_ns) and into a fresh block (fresh_ns).
#include <tensorflow/c/c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vm/malloc_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what, TF_Status* s = nullptr) {
  std::fprintf(stderr, "session_live: %s%s%s\n", what.c_str(), s ? ": " : "", s ? TF_Message(s) : "");
  std::exit(1);
}

double ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<char> read_file(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) die(std::string("cannot open ") + path);
  std::vector<char> data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

int memcpy_bench(size_t bytes, int reps) {
  std::vector<char> src(bytes, 1), warm(bytes, 2);
  std::vector<double> t_warm, t_fresh;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    std::memcpy(warm.data(), src.data(), bytes);
    auto t1 = Clock::now();
    char* fresh = static_cast<char*>(std::malloc(bytes));
    std::memcpy(fresh, src.data(), bytes);
    auto t2 = Clock::now();
    if (fresh[bytes / 2] != 1) die("copy went wrong");
    std::free(fresh);
    t_warm.push_back(ns(t0, t1));
    t_fresh.push_back(ns(t1, t2));
  }
  std::printf("warm_ns %.0f\nfresh_ns %.0f\n", median(t_warm), median(t_fresh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelvastrom::apply_malloc_settings();  // as the library's load callback does
  if (argc == 4 && std::strcmp(argv[1], "memcpy") == 0) {
    return memcpy_bench(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
  }
  if (argc != 9) {
    std::fprintf(stderr, "usage: session_live GRAPH INPUT_OP OUTPUT_OP DTYPE DIMS INPUT REPS THREADS\n");
    return 2;
  }
  const int reps = std::atoi(argv[7]), nthreads = std::atoi(argv[8]);
  TF_Status* status = TF_NewStatus();
  std::vector<char> def_bytes = read_file(argv[1]);
  TF_Buffer* def = TF_NewBufferFromString(def_bytes.data(), def_bytes.size());
  TF_Graph* graph = TF_NewGraph();
  TF_ImportGraphDefOptions* opts = TF_NewImportGraphDefOptions();
  TF_GraphImportGraphDef(graph, def, opts, status);
  if (TF_GetCode(status) != TF_OK) die("cannot import the graph", status);
  TF_Output in{TF_GraphOperationByName(graph, argv[2]), 0};
  TF_Output out{TF_GraphOperationByName(graph, argv[3]), 0};
  if (!in.oper || !out.oper) die("no such input or output operation");

  std::vector<int64_t> dims;
  for (char* p = argv[5]; *p;) {
    dims.push_back(std::strtoll(p, &p, 10));
    if (*p == ',') ++p;
  }
  std::vector<char> bytes = read_file(argv[6]);
  TF_Tensor* input = TF_AllocateTensor(static_cast<TF_DataType>(std::atoi(argv[4])), dims.data(),
                                       static_cast<int>(dims.size()), bytes.size());
  std::memcpy(TF_TensorData(input), bytes.data(), bytes.size());

  TF_SessionOptions* sess_opts = TF_NewSessionOptions();
  TF_Session* session = TF_NewSession(graph, sess_opts, status);
  if (TF_GetCode(status) != TF_OK) die("cannot create a session", status);
  auto run_once = [&](TF_Status* st) {
    TF_Tensor* fetched = nullptr;
    TF_SessionRun(session, nullptr, &in, &input, 1, &out, &fetched, 1, nullptr, 0, nullptr, st);
    if (TF_GetCode(st) != TF_OK) die("the run failed", st);
    TF_DeleteTensor(fetched);
  };
  run_once(status);

  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    run_once(status);
    t.push_back(ns(t0, Clock::now()));
  }
  std::printf("run_ns %.0f\n", median(t));

  if (nthreads == 0) return 0;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < nthreads; ++k) {
    threads.emplace_back([&] {
      TF_Status* st = TF_NewStatus();
      for (int r = 0; r < reps; ++r) run_once(st);
      TF_DeleteStatus(st);
    });
  }
  for (auto& th : threads) th.join();
  std::printf("threads_calls_per_s %.1f\n", nthreads * reps / (ns(t0, Clock::now()) / 1e9));

  TF_CloseSession(session, status);
  TF_DeleteSession(session, status);
  TF_DeleteSessionOptions(sess_opts);
  TF_DeleteTensor(input);
  TF_DeleteImportGraphDefOptions(opts);
  TF_DeleteBuffer(def);
  TF_DeleteGraph(graph);
  TF_DeleteStatus(status);
  return 0;
}
