// Graph definition files into graph handles, their operation names, and
// the version of the TensorFlow library that runs them.
#include "nif/graph_file.h"
#include "vm/graph_handle.h"
#include "vm/scheduling.h"
#include "vm/native_function.h"

namespace kelvastrom {

// The TensorFlow library's version, as a charlist.
NATIVE(fixed, version, 0, 0) { return enif_make_string(env, TF_Version(), ERL_NIF_LATIN1); }

NATIVE(fixed, read_graph, 1, 0) {
  return graph_from_file<read_graph>(env, argc, argv, false, false, "read_graph");
}

namespace {

// Whether the graph has more than `limit` operations; counts no further.
bool has_more_operations(TF_Graph* graph, uint64_t limit) {
  size_t pos = 0;
  uint64_t n = 0;
  while (n <= limit && TF_GraphNextOperation(graph, &pos) != nullptr) ++n;
  return n > limit;
}

}  // namespace

NATIVE(fixed, get_graph_ops, 1, 0) {
  TF_Graph* graph = get_graph(env, argv[0]);
  if (!graph) return enif_make_badarg(env);
  if (on_normal_scheduler() && has_more_operations(graph, normal_limit::kOperations)) {
    return continue_dirty<get_graph_ops>(env, "get_graph_ops", argc, argv);
  }

  size_t n_ops = 0;
  for (size_t pos = 0; TF_GraphNextOperation(graph, &pos) != nullptr;) ++n_ops;

  EnifPtr<ERL_NIF_TERM> op_list = enif_alloc_array<ERL_NIF_TERM>(n_ops ? n_ops : 1);
  if (!op_list) return enif_make_badarg(env);
  size_t pos = 0;
  for (size_t i = 0; i < n_ops; ++i) {
    const char* name = TF_OperationName(TF_GraphNextOperation(graph, &pos));
    const size_t len = std::strlen(name);
    unsigned char* bytes = enif_make_new_binary(env, len, &op_list.get()[i]);
    std::memcpy(bytes, name, len);
  }
  return enif_make_list_from_array(env, op_list.get(), static_cast<unsigned>(n_ops));
}

}  // namespace kelvastrom
