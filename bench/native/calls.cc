// The floor under bench/calls_bench.exs: the same TensorFlow calls from a
// plain C program, timed the same way (the median over rounds of the median
// call), printed in microseconds.
//
//   bench_calls op REPS ROUNDS            AddV2 of two float scalars, eagerly
//   bench_calls iris GRAPH REPS ROUNDS    a session run, input {1, 4}
//   bench_calls dense GRAPH REPS ROUNDS   a session run, input {1, 784}
#include <tensorflow/c/c_api.h>
#include <tensorflow/c/eager/c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Each mode prepares its TensorFlow state once, then hands time_us a closure that makes one
// complete call, so graph import and context or session creation stay out of the figures. The
// closures capture by reference, which holds because time_us finishes every call before op or run
// returns. One status object serves both setup and calls, and check ends the process on the first
// error it sees, before main prints a figure.
void check(TF_Status* s, const char* what) {
  if (TF_GetCode(s) != TF_OK) {
    std::fprintf(stderr, "%s: %s\n", what, TF_Message(s));
    std::exit(1);
  }
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper
// middle value (index 2 of 4), and at least one sample is required.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_us(int reps, int rounds, const std::function<void()>& call) {
  // Untimed warm-up, a quarter of the repetitions: 25 calls for 100, none below 4.
  for (int i = 0; i < reps / 4; ++i) call();
  std::vector<double> per_round;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      call();
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    per_round.push_back(median(times));
  }
  return median(per_round);
}

TF_Tensor* floats(std::vector<int64_t> dims, float value) {
  // Starting at 1 makes empty dims a scalar of one element (4 bytes), while {1, 784} gives 784
  // elements and 3136 bytes.
  size_t n = 1;
  for (int64_t d : dims) n *= static_cast<size_t>(d);
  TF_Tensor* t = TF_AllocateTensor(TF_FLOAT, dims.data(), static_cast<int>(dims.size()), n * 4);
  std::fill_n(static_cast<float*>(TF_TensorData(t)), n, value);
  return t;
}

double op(int reps, int rounds) {
  TF_Status* s = TF_NewStatus();
  TFE_ContextOptions* opts = TFE_NewContextOptions();
  TFE_Context* ctx = TFE_NewContext(opts, s);
  check(s, "context");
  TF_Tensor* a = floats({}, 1.5f);
  return time_us(reps, rounds, [&] {
    TFE_Op* add = TFE_NewOp(ctx, "AddV2", s);
    // Created inside the closure, so wrapping the tensor in a handle counts towards each call.
    TFE_TensorHandle* h = TFE_NewTensorHandle(a, s);
    TFE_OpAddInput(add, h, s);
    TFE_OpAddInput(add, h, s);
    TFE_TensorHandle* out[1];
    // Goes in as the capacity of out and comes back as the number of outputs.
    int n = 1;
    TFE_Execute(add, out, &n, s);
    check(s, "AddV2");
    // Resolving yields a tensor the caller owns, separate from its handle, so both are deleted.
    TF_DeleteTensor(TFE_TensorHandleResolve(out[0], s));
    TFE_DeleteTensorHandle(out[0]);
    TFE_DeleteTensorHandle(h);
    TFE_DeleteOp(add);
  });
}

double run(const char* path, std::vector<int64_t> dims, int reps, int rounds) {
  TF_Status* s = TF_NewStatus();
  FILE* f = std::fopen(path, "rb");
  if (!f) return std::perror(path), 0;
  std::vector<char> bytes;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  TF_Buffer* def = TF_NewBufferFromString(bytes.data(), bytes.size());
  TF_Graph* graph = TF_NewGraph();
  TF_ImportGraphDefOptions* io = TF_NewImportGraphDefOptions();
  TF_GraphImportGraphDef(graph, def, io, s);
  check(s, "import");
  TF_SessionOptions* so = TF_NewSessionOptions();
  TF_Session* session = TF_NewSession(graph, so, s);
  check(s, "session");
  // The graph must name its operations "input" and "output"; 0 selects the first output of each.
  TF_Output in{TF_GraphOperationByName(graph, "input"), 0};
  TF_Output out{TF_GraphOperationByName(graph, "output"), 0};
  TF_Tensor* x = floats(dims, 0.5f);
  return time_us(reps, rounds, [&] {
    // Each run returns a new tensor that the caller must delete, while x is fed again unchanged.
    TF_Tensor* y = nullptr;
    TF_SessionRun(session, nullptr, &in, &x, 1, &out, &y, 1, nullptr, 0, nullptr, s);
    check(s, "run");
    TF_DeleteTensor(y);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "op") == 0) {
    std::printf("%.3f\n", op(std::atoi(argv[2]), std::atoi(argv[3])));
  } else if (argc == 5 && std::strcmp(argv[1], "iris") == 0) {
    std::printf("%.3f\n", run(argv[2], {1, 4}, std::atoi(argv[3]), std::atoi(argv[4])));
  } else if (argc == 5 && std::strcmp(argv[1], "dense") == 0) {
    std::printf("%.3f\n", run(argv[2], {1, 784}, std::atoi(argv[3]), std::atoi(argv[4])));
  } else {
    std::fprintf(stderr, "usage: bench_calls op REPS ROUNDS | iris|dense GRAPH REPS ROUNDS\n");
    return 2;
  }
  return 0;
}
