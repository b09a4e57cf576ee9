// saved_model_live DIR CONFIG_HEX REPS OUT.bin FEED... -- FETCH...
//   FEED:  OP:INDEX=DTYPE=D0,D1,...=INPUT.bin   (DTYPE a TF_DataType number;
//          7, TF_STRING: INPUT holds one string a line)
//   FETCH: OP:INDEX
//   OP_LIBRARIES=LIB.so:LIB.so... loads op libraries (TF_LoadLibrary) first,
//   for models with ops of their own (tensorflow-text's tokenizers).
//
// The floor under Kelvastrom.SavedModel.run: a SavedModel loaded with
// TF_LoadSessionFromSavedModel (tag "serve") under the serialized
// ConfigProto CONFIG_HEX ("-" for none), then the same TF_SessionRun call,
// REPS times after two warm-up runs. Prints the median nanoseconds
// (run_ns) and writes the first fetch's bytes to OUT.bin, so that a caller
// compares its values with other configurations'. With REPS 0 it stays
// loaded, as the other sides of a benchmark do: it says "ready" once
// loaded and warmed up, then each line N on standard input times one more
// warm-up run and N runs, answered "run_ns MEDIAN".
#include <tensorflow/c/c_api.h>
#include <tensorflow/c/tf_tstring.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vm/malloc_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what, TF_Status* s = nullptr) {
  std::fprintf(stderr, "saved_model_live: %s%s%s\n", what.c_str(), s ? ": " : "", s ? TF_Message(s) : "");
  std::exit(1);
}

std::vector<char> read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) die("cannot open " + path);
  std::vector<char> data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) parts.push_back(s.substr(start, at - start));
  parts.push_back(s.substr(start));
  return parts;
}

TF_Output output(TF_Graph* graph, const std::string& name) {
  const size_t colon = name.rfind(':');
  const std::string op = name.substr(0, colon);
  TF_Operation* oper = TF_GraphOperationByName(graph, op.c_str());
  if (!oper) die("no operation " + op);
  return {oper, colon == std::string::npos ? 0 : std::atoi(name.c_str() + colon + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) die("usage: saved_model_live DIR CONFIG_HEX REPS OUT.bin FEED... -- FETCH...");
  kelvastrom::apply_malloc_settings();
  const int reps = std::atoi(argv[3]);
  TF_Status* s = TF_NewStatus();
  if (const char* libs = std::getenv("OP_LIBRARIES")) {
    for (const std::string& lib : split(libs, ':')) {
      if (lib.empty()) continue;
      if (!TF_LoadLibrary(lib.c_str(), s) || TF_GetCode(s) != TF_OK) die("op library " + lib, s);
    }
  }
  TF_SessionOptions* opts = TF_NewSessionOptions();
  const std::vector<unsigned char> config = from_hex(argv[2]);
  if (!config.empty()) {
    TF_SetConfig(opts, config.data(), config.size(), s);
    if (TF_GetCode(s) != TF_OK) die("config", s);
  }
  TF_Graph* graph = TF_NewGraph();
  const char* tags[] = {"serve"};
  TF_Session* session = TF_LoadSessionFromSavedModel(opts, nullptr, argv[1], tags, 1, graph, nullptr, s);
  if (TF_GetCode(s) != TF_OK) die("load", s);

  std::vector<TF_Output> inputs, outputs;
  std::vector<TF_Tensor*> values;
  int i = 5;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::vector<std::string> parts = split(argv[i], '=');
    if (parts.size() != 4) die(std::string("feed ") + argv[i]);
    inputs.push_back(output(graph, parts[0]));
    std::vector<int64_t> dims;
    for (const std::string& d : split(parts[2], ',')) dims.push_back(std::atoll(d.c_str()));
    const std::vector<char> bytes = read_file(parts[3]);
    const auto dtype = static_cast<TF_DataType>(std::atoi(parts[1].c_str()));
    if (dtype == TF_STRING) {
      const std::vector<std::string> lines = split(std::string(bytes.begin(), bytes.end()), '\n');
      int64_t n = 1;
      for (int64_t d : dims) n *= d;
      if (static_cast<int64_t>(lines.size()) < n) die(std::string("too few lines in ") + parts[3]);
      TF_Tensor* t = TF_AllocateTensor(TF_STRING, dims.data(), static_cast<int>(dims.size()), n * sizeof(TF_TString));
      auto* strings = static_cast<TF_TString*>(TF_TensorData(t));
      for (int64_t k = 0; k < n; ++k) {
        TF_StringInit(&strings[k]);
        TF_StringCopy(&strings[k], lines[k].data(), lines[k].size());
      }
      values.push_back(t);
      continue;
    }
    TF_Tensor* t = TF_AllocateTensor(dtype, dims.data(), static_cast<int>(dims.size()), bytes.size());
    std::memcpy(TF_TensorData(t), bytes.data(), bytes.size());
    values.push_back(t);
  }
  for (++i; i < argc; ++i) outputs.push_back(output(graph, argv[i]));
  if (outputs.empty()) die("no fetch");

  std::vector<TF_Tensor*> fetched(outputs.size());
  auto run = [&] {
    TF_SessionRun(session, nullptr, inputs.data(), values.data(), static_cast<int>(inputs.size()), outputs.data(),
                  fetched.data(), static_cast<int>(outputs.size()), nullptr, 0, nullptr, s);
    if (TF_GetCode(s) != TF_OK) die("run", s);
  };
  auto t0 = Clock::now();
  run();
  std::printf("first_ns %.0f\n", std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  FILE* out = std::fopen(argv[4], "wb");
  if (!out) die(std::string("cannot write ") + argv[4]);
  std::fwrite(TF_TensorData(fetched[0]), 1, TF_TensorByteSize(fetched[0]), out);
  std::fclose(out);
  for (TF_Tensor* t : fetched) TF_DeleteTensor(t);
  run();
  for (TF_Tensor* t : fetched) TF_DeleteTensor(t);

  auto median_ns = [&](int n) {
    std::vector<double> times;
    for (int r = 0; r < n; ++r) {
      auto a = Clock::now();
      run();
      times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
      for (TF_Tensor* t : fetched) TF_DeleteTensor(t);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  if (reps > 0) {
    std::printf("run_ns %.0f\n", median_ns(reps));
    return 0;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    const int n = std::atoi(line);
    if (n <= 0) break;
    run();
    for (TF_Tensor* t : fetched) TF_DeleteTensor(t);
    std::printf("run_ns %.0f\n", median_ns(n));
    std::fflush(stdout);
  }
  return 0;
}
