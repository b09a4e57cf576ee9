// What the native benchmark programs share: timing, arguments, files,
// graphs and sessions, and the output bench/harness.exs reads (times in
// microseconds on one line, or "key value" lines).
#pragma once

#include <tensorflow/c/c_api.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vm/malloc_settings.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::time_point since, Clock::time_point until = Clock::now()) {
  return std::chrono::duration<double, std::micro>(until - since).count();
}

[[noreturn]] inline void die(const std::string& what, TF_Status* s = nullptr) {
  std::fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, what.c_str(),
               s ? ": " : "", s ? TF_Message(s) : "");
  std::exit(1);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The times of single calls, as the harness reads a native side's turn.
inline void print_times(const std::vector<double>& us) {
  for (size_t i = 0; i < us.size(); ++i) std::printf("%s%.3f", i ? " " : "", us[i]);
  std::printf("\n");
}

[[noreturn]] inline void usage(const char* arguments) {
  std::fprintf(stderr, "usage: %s %s\n", program_invocation_short_name, arguments);
  std::exit(2);
}

inline std::vector<char> read_file(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) die(std::string("cannot open ") + path);
  std::vector<char> data;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// "64,784" -> {64, 784}; "" is a scalar.
inline std::vector<int64_t> parse_dims(const char* text) {
  std::vector<int64_t> dims;
  for (const char* p = text; *p;) {
    char* end;
    dims.push_back(std::strtoll(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) die(std::string("bad dimensions ") + text);
  }
  return dims;
}

// The NumPy names the harness and the Python peers use.
inline TF_DataType parse_dtype(const char* name) {
  static const struct { const char* name; TF_DataType type; } table[] = {
      {"float32", TF_FLOAT}, {"float64", TF_DOUBLE}, {"uint8", TF_UINT8},
      {"int32", TF_INT32},   {"int64", TF_INT64},
  };
  for (const auto& row : table)
    if (std::strcmp(row.name, name) == 0) return row.type;
  die(std::string("unknown dtype ") + name);
}

struct Status {
  TF_Status* s = TF_NewStatus();
  ~Status() { TF_DeleteStatus(s); }
  operator TF_Status*() const { return s; }
  void check(const char* what) const {
    if (TF_GetCode(s) != TF_OK) die(what, s);
  }
};

// A graph imported from a GraphDef file.
struct Graph {
  TF_Graph* g = TF_NewGraph();
  explicit Graph(const char* path) {
    std::vector<char> bytes = read_file(path);
    TF_Buffer* def = TF_NewBufferFromString(bytes.data(), bytes.size());
    TF_ImportGraphDefOptions* opts = TF_NewImportGraphDefOptions();
    Status status;
    TF_GraphImportGraphDef(g, def, opts, status);
    TF_DeleteImportGraphDefOptions(opts);
    TF_DeleteBuffer(def);
    status.check("cannot import the graph");
  }
  ~Graph() { TF_DeleteGraph(g); }
  TF_Output output(const char* op) const {
    TF_Output o{TF_GraphOperationByName(g, op), 0};
    if (!o.oper) die(std::string("no operation ") + op);
    return o;
  }
};

// A session on a graph; config holds a serialized ConfigProto (none: TensorFlow's defaults).
struct Session {
  TF_Session* s;
  Session(const Graph& graph, const void* config = nullptr, size_t config_size = 0) {
    TF_SessionOptions* opts = TF_NewSessionOptions();
    Status status;
    if (config_size) TF_SetConfig(opts, config, config_size, status);
    status.check("cannot set the session's configuration");
    s = TF_NewSession(graph.g, opts, status);
    TF_DeleteSessionOptions(opts);
    status.check("cannot create a session");
  }
  ~Session() {
    Status status;
    TF_CloseSession(s, status);
    TF_DeleteSession(s, status);
  }
  // One run, feeding in and fetching out; the result is dropped.
  // With run_options (a serialized RunOptions) given, the run takes them.
  void run(TF_Output in, TF_Tensor* x, TF_Output out, TF_Status* status,
           const TF_Buffer* run_options = nullptr) const {
    TF_Tensor* y = nullptr;
    TF_SessionRun(s, run_options, &in, &x, 1, &out, &y, 1, nullptr, 0, nullptr, status);
    if (TF_GetCode(status) != TF_OK) die("the run failed", status);
    TF_DeleteTensor(y);
  }
};

// A tensor of the given type and dimensions holding a file's bytes.
inline TF_Tensor* tensor_from_file(const char* dtype, const char* dims, const char* path) {
  const std::vector<char> bytes = read_file(path);
  const std::vector<int64_t> d = parse_dims(dims);
  TF_Tensor* t = TF_AllocateTensor(parse_dtype(dtype), d.data(), static_cast<int>(d.size()), bytes.size());
  std::memcpy(TF_TensorData(t), bytes.data(), bytes.size());
  return t;
}

}  // namespace bench
