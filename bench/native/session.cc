// bench_session: the TensorFlow side of a run_session call, timed piece by
// piece on the same graph the library runs.
//
//   bench_session run GRAPH.pb BATCH CALLS
//     Per call, as run_session does it: TF_NewSession, TF_SessionRun (one
//     feed of a [BATCH, 784] float tensor to "input", one fetch of "output"),
//     reading the fetched floats as doubles, TF_CloseSession +
//     TF_DeleteSession. Prints the median nanoseconds of each step, and of
//     a second run in the same session for comparison.
//
//   bench_session align BYTES CALLS
//     TF_NewTensor on a 64-byte-aligned block and on one 8 bytes off (as
//     enif_alloc gives it): median nanoseconds per call and whether
//     TensorFlow kept the block or copied it.
#include <tensorflow/c/c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vm/malloc_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what, TF_Status* s = nullptr) {
  std::fprintf(stderr, "bench_session: %s%s%s\n", what.c_str(), s ? ": " : "",
               s ? TF_Message(s) : "");
  std::exit(1);
}

TF_Graph* load_graph(const char* path, TF_Status* status) {
  FILE* f = std::fopen(path, "rb");
  if (!f) die(std::string("cannot open ") + path);
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::vector<char> bytes(static_cast<size_t>(size));
  if (size && std::fread(bytes.data(), bytes.size(), 1, f) != 1) die("cannot read graph");
  std::fclose(f);
  TF_Buffer* def = TF_NewBufferFromString(bytes.data(), bytes.size());
  TF_Graph* graph = TF_NewGraph();
  TF_ImportGraphDefOptions* opts = TF_NewImportGraphDefOptions();
  TF_GraphImportGraphDef(graph, def, opts, status);
  if (TF_GetCode(status) != TF_OK) die("cannot import graph", status);
  TF_DeleteImportGraphDefOptions(opts);
  TF_DeleteBuffer(def);
  return graph;
}

void noop_dealloc(void*, size_t, void*) {}

int run(const char* path, int64_t batch, int calls) {
  TF_Status* status = TF_NewStatus();
  TF_Graph* graph = load_graph(path, status);
  TF_Output in{TF_GraphOperationByName(graph, "input"), 0};
  TF_Output out{TF_GraphOperationByName(graph, "output"), 0};
  if (!in.oper || !out.oper) die("no input or output operation");

  const int64_t dims[2] = {batch, 784};
  TF_Tensor* input = TF_AllocateTensor(TF_FLOAT, dims, 2, static_cast<size_t>(batch) * 784 * 4);
  float* x = static_cast<float*>(TF_TensorData(input));
  for (int64_t k = 0; k < batch * 784; ++k) x[k] = static_cast<float>((k * 37) % 256) / 255.0f;

  std::vector<double> t_new, t_run, t_convert, t_close, t_total, t_second;
  std::vector<double> sink;
  double checksum = 0;
  for (int c = 0; c < calls; ++c) {
    auto t0 = Clock::now();
    TF_SessionOptions* sess_opts = TF_NewSessionOptions();
    TF_Session* session = TF_NewSession(graph, sess_opts, status);
    if (TF_GetCode(status) != TF_OK) die("cannot create session", status);
    auto t1 = Clock::now();
    TF_Tensor* fetched = nullptr;
    TF_SessionRun(session, nullptr, &in, &input, 1, &out, &fetched, 1, nullptr, 0, nullptr, status);
    if (TF_GetCode(status) != TF_OK) die("run failed", status);
    auto t2 = Clock::now();
    const int64_t rows = TF_Dim(fetched, 0), cols = TF_Dim(fetched, TF_NumDims(fetched) - 1);
    const float* data = static_cast<const float*>(TF_TensorData(fetched));
    sink.resize(static_cast<size_t>(rows * cols));
    for (int64_t k = 0; k < rows * cols; ++k) sink[static_cast<size_t>(k)] = data[k];
    auto t3 = Clock::now();
    TF_DeleteTensor(fetched);
    // For comparison only (run_session never does it): a second run in the
    // same session, outside the totals.
    auto s0 = Clock::now();
    TF_SessionRun(session, nullptr, &in, &input, 1, &out, &fetched, 1, nullptr, 0, nullptr, status);
    if (TF_GetCode(status) != TF_OK) die("second run failed", status);
    auto s1 = Clock::now();
    TF_DeleteTensor(fetched);
    t_second.push_back(ns(s0, s1));
    TF_CloseSession(session, status);
    TF_DeleteSession(session, status);
    TF_DeleteSessionOptions(sess_opts);
    auto t4 = Clock::now();
    checksum += sink[0];
    t_new.push_back(ns(t0, t1));
    t_run.push_back(ns(t1, t2));
    t_convert.push_back(ns(t2, t3));
    t_close.push_back(ns(t3, s0) + ns(s1, t4));
    t_total.push_back(ns(t0, t4) - ns(s0, s1));
  }
  std::printf(
      "new_session_ns %.0f\nsession_run_ns %.0f\nconvert_ns %.0f\nclose_delete_ns %.0f\ntotal_ns "
      "%.0f\nsecond_run_ns %.0f\n",
      median(t_new), median(t_run), median(t_convert), median(t_close), median(t_total),
      median(t_second));
  std::fprintf(stderr, "checksum %g\n", checksum);
  TF_DeleteTensor(input);
  TF_DeleteGraph(graph);
  TF_DeleteStatus(status);
  return 0;
}

int align(size_t bytes, int calls) {
  // One block, used at offset 0 (64-byte aligned) and at offset 8.
  void* raw = std::aligned_alloc(64, bytes + 64);
  std::memset(raw, 1, bytes + 64);
  const int64_t dims[1] = {static_cast<int64_t>(bytes / 4)};
  for (size_t offset : {size_t{0}, size_t{8}}) {
    char* data = static_cast<char*>(raw) + offset;
    std::vector<double> t;
    bool kept = true;
    for (int c = 0; c < calls; ++c) {
      auto t0 = Clock::now();
      TF_Tensor* tensor = TF_NewTensor(TF_FLOAT, dims, 1, data, bytes, noop_dealloc, nullptr);
      auto t1 = Clock::now();
      kept = kept && TF_TensorData(tensor) == data;
      TF_DeleteTensor(tensor);
      t.push_back(ns(t0, t1));
    }
    std::printf("offset_%zu_ns %.0f\noffset_%zu_kept %d\n", offset, median(t), offset,
                kept ? 1 : 0);
  }
  std::free(raw);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelvastrom::apply_malloc_settings();  // as the library's load callback does
  if (argc == 5 && std::strcmp(argv[1], "run") == 0)
    return run(argv[2], std::atoll(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::strcmp(argv[1], "align") == 0) {
    return align(static_cast<size_t>(std::atoll(argv[2])), std::atoi(argv[3]));
  }
  std::fprintf(stderr, "usage: bench_session run GRAPH.pb BATCH CALLS | align BYTES CALLS\n");
  return 2;
}
