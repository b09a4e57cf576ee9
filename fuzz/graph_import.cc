// GraphDef import of raw bytes, as the graph loader does it on a file's
// contents: TF_GraphImportGraphDef with default options, then the listing
// of the operations.
//
// TensorFlow is not instrumented, so its own coverage cannot guide the
// fuzzer. What it tells back can: each kind of status message (quoted names
// and numbers left out) and each operation type imported marks a counter of
// libFuzzer's extra-counter section, so inputs that reach new checks or new
// operations are kept.
#include <tensorflow/c/c_api.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t extra_counters[8192];

void mark(const std::string& what) {
  const size_t slot = std::hash<std::string>()(what) % sizeof extra_counters;
  if (extra_counters[slot] < 255) ++extra_counters[slot];
}

// The message without what the input names or counts.
std::string message_kind(TF_Code code, const char* message) {
  std::string kind = std::to_string(code) + ":";
  bool quoted = false;
  for (const char* p = message; *p && kind.size() < 120; ++p) {
    if (*p == '\'' || *p == '"') {
      quoted = !quoted;
    } else if (!quoted && !(*p >= '0' && *p <= '9')) {
      kind += *p;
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
  mark(message_kind(TF_GetCode(status), TF_Message(status)));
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
