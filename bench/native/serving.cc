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
#include <tensorflow/c/c_api.h>

#include <algorithm>
#include <atomic>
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
  std::fprintf(stderr, "serving: %s%s%s\n", what.c_str(), s ? ": " : "", s ? TF_Message(s) : "");
  std::exit(1);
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

TF_Session* new_session(TF_Graph* graph, const std::string& cfg, TF_Status* status) {
  TF_SessionOptions* opts = TF_NewSessionOptions();
  TF_SetConfig(opts, cfg.data(), cfg.size(), status);
  if (TF_GetCode(status) != TF_OK) die("bad config", status);
  TF_Session* s = TF_NewSession(graph, opts, status);
  if (TF_GetCode(status) != TF_OK) die("cannot create a session", status);
  TF_DeleteSessionOptions(opts);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  kelvastrom::apply_malloc_settings();  // as the library's load callback does
  if (argc != 10) {
    std::fprintf(stderr,
                 "usage: serving GRAPH INPUT_OP OUTPUT_OP FEATURES BATCH PARTITIONS THREADS "
                 "shared|session SECONDS\n");
    return 2;
  }
  const int64_t features = std::atoll(argv[4]), batch = std::atoll(argv[5]);
  const int partitions = std::atoi(argv[6]), threads = std::atoi(argv[7]);
  const bool per_session = std::strcmp(argv[8], "session") == 0;
  if (!per_session && std::strcmp(argv[8], "shared") != 0) die("POOLS is shared or session");
  const double seconds = std::atof(argv[9]);
  // Read by TensorFlow when it makes its first CPU device, not at load.
  if (per_session) setenv("TF_OVERRIDE_GLOBAL_THREADPOOL", "1", 1);

  TF_Status* status = TF_NewStatus();
  std::vector<char> def_bytes = read_file(argv[1]);
  TF_Buffer* def = TF_NewBufferFromString(def_bytes.data(), def_bytes.size());
  TF_Graph* graph = TF_NewGraph();
  TF_ImportGraphDefOptions* import = TF_NewImportGraphDefOptions();
  TF_GraphImportGraphDef(graph, def, import, status);
  if (TF_GetCode(status) != TF_OK) die("cannot import the graph", status);
  TF_Output in{TF_GraphOperationByName(graph, argv[2]), 0};
  TF_Output out{TF_GraphOperationByName(graph, argv[3]), 0};
  if (!in.oper || !out.oper) die("no such input or output operation");

  const std::string cfg = config(threads, per_session);
  std::vector<TF_Session*> sessions;
  for (int p = 0; p < (per_session ? partitions : 1); ++p)
    sessions.push_back(new_session(graph, cfg, status));

  const int64_t dims[2] = {batch, features};
  std::vector<float> rows(static_cast<size_t>(batch * features));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i % 255) / 255.0f;
  // A fresh input tensor per batch, as a serving stacks one.
  auto run_once = [&](TF_Session* s, TF_Status* st) {
    TF_Tensor* input = TF_AllocateTensor(TF_FLOAT, dims, 2, rows.size() * sizeof(float));
    std::memcpy(TF_TensorData(input), rows.data(), rows.size() * sizeof(float));
    TF_Tensor* fetched = nullptr;
    TF_SessionRun(s, nullptr, &in, &input, 1, &out, &fetched, 1, nullptr, 0, nullptr, st);
    if (TF_GetCode(st) != TF_OK) die("the run failed", st);
    TF_DeleteTensor(fetched);
    TF_DeleteTensor(input);
  };
  for (TF_Session* s : sessions) run_once(s, status);

  std::atomic<int64_t> items{0};
  std::atomic<int> peak_threads{0};
  std::vector<std::vector<double>> times(partitions);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int p = 0; p < partitions; ++p) {
    workers.emplace_back([&, p] {
      TF_Status* st = TF_NewStatus();
      TF_Session* s = sessions[per_session ? p : 0];
      while (Clock::now() < deadline) {
        auto t0 = Clock::now();
        run_once(s, st);
        times[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        items += batch;
        if (p == 0 && times[p].size() == 3) peak_threads = thread_count();
      }
      TF_DeleteStatus(st);
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  std::printf("items_per_s %.0f\nbatch_ms %.2f\nthreads %d\n", items / elapsed,
              all.empty() ? 0.0 : all[all.size() / 2], peak_threads.load());

  for (TF_Session* s : sessions) {
    TF_CloseSession(s, status);
    TF_DeleteSession(s, status);
  }
  TF_DeleteImportGraphDefOptions(import);
  TF_DeleteBuffer(def);
  TF_DeleteGraph(graph);
  TF_DeleteStatus(status);
  return 0;
}
