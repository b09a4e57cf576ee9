// GraphDef import of raw bytes, as the graph loader does it on a file's
// contents: the library's check for what TensorFlow's import aborts on, the
// list of the ops it uses (sorted, each once, none empty), then
// TF_GraphImportGraphDef with default options and the listing of the
// operations.
//
// TensorFlow is not instrumented, so its own coverage cannot guide the
// fuzzer. What it tells back can: each kind of status message (its words
// that do not come from the input) and each operation type imported marks a counter of
// libFuzzer's extra-counter section, so inputs that reach new checks or new
// operations are kept.
#include <tensorflow/c/c_api.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vector>

#include "formats/graph_def_check.h"
#include "formats/graph_ops.h"

namespace {

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t extra_counters[8192];

void mark(const std::string& what) {
  const size_t slot = std::hash<std::string>()(what) % sizeof extra_counters;
  if (extra_counters[slot] < 255) ++extra_counters[slot];
}

// The words of a status message that do not come from the input: the
// message's kind, without the names, values and numbers it quotes.
std::string message_kind(TF_Code code, const char* message, const uint8_t* data, size_t size) {
  std::string kind = std::to_string(code);
  int words = 0;
  const char* p = message;
  while (*p && words < 12) {
    while (*p && std::strchr(" \t\n'\"", *p)) ++p;
    const char* start = p;
    while (*p && !std::strchr(" \t\n'\"", *p)) ++p;
    size_t len = p - start;
    while (len > 0 && std::strchr(":,.;()", start[len - 1])) --len;
    bool word = len > 0;
    for (size_t i = 0; i < len && word; ++i) {
      word = (start[i] >= 'a' && start[i] <= 'z') || (start[i] >= 'A' && start[i] <= 'Z');
    }
    if (word && !memmem(data, size, start, len)) {
      kind.append(" ").append(start, len);
      ++words;
    }
  }
  return kind;
}

void free_contents(void* data, size_t /*length*/) { std::free(data); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // TensorFlow's informational logging on every import would drown the
  // fuzzer's own output.
  setenv("TF_CPP_MIN_LOG_LEVEL", "3", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kelvastrom::graph_def_constants_consistent(data, size)) {
    mark("refused by the library");
    return 0;
  }
  std::vector<std::string> ops;
  if (kelvastrom::read_graph_def_ops(data, size, &ops) == kelvastrom::GraphOpsResult::ok) {
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].empty() || (i > 0 && !(ops[i - 1] < ops[i]))) std::abort();
    }
  }
  // The loader hands TensorFlow a malloc block of the file's exact size.
  void* contents = std::malloc(size ? size : 1);
  if (size) std::memcpy(contents, data, size);
  TF_Buffer* def = TF_NewBuffer();
  def->data = contents;
  def->length = size;
  def->data_deallocator = free_contents;

  TF_Status* status = TF_NewStatus();
  TF_ImportGraphDefOptions* opts = TF_NewImportGraphDefOptions();
  TF_Graph* graph = TF_NewGraph();
  TF_GraphImportGraphDef(graph, def, opts, status);
  mark(message_kind(TF_GetCode(status), TF_Message(status), data, size));
  if (TF_GetCode(status) == TF_OK) {
    size_t pos = 0;
    while (TF_Operation* op = TF_GraphNextOperation(graph, &pos)) {
      if (std::strlen(TF_OperationName(op)) == 0) std::abort();  // names are never empty
      mark(TF_OperationOpType(op));
    }
  }
  TF_DeleteGraph(graph);
  TF_DeleteImportGraphDefOptions(opts);
  TF_DeleteStatus(status);
  TF_DeleteBuffer(def);
  return 0;
}
