#include "nif/nifs_graph.h"

#include "formats/graph_def_check.h"
#include "vm/atoms.h"
#include "vm/graph_deleter.h"
#include "vm/graph_handle.h"
#include "vm/scheduling.h"
#include "vm/status.h"

namespace kelvastrom {

namespace {

// Frees graph definition contents that came from malloc.
void free_buffer(void* data, size_t /*length*/) { std::free(data); }

// The graph in the file at argv[0], for both modules' functions: `Self`
// and `name` are the caller's, for its hop to a dirty scheduler. A file that
// cannot be opened is {:error, :not_found}, or with `posix` {:error,
// {:file_error, posix}}.
template <NifFunction Self>
ERL_NIF_TERM graph_from_file(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], bool posix,
                             const char* name) {
  CString path;
  if (!path.init(env, argv[0]) || !has_extension(path.c_str(), "pb")) return enif_make_badarg(env);
  if (leave_normal_scheduler(file_size(path.c_str()) > normal_limit::kGraphDefBytes)) {
    return continue_dirty<Self>(env, name, argc, argv);
  }

  help_delete_graphs();
  MallocPtr<unsigned char> contents;
  size_t size = 0;
  int open_error = 0;
  switch (read_whole_file(path.c_str(), contents, size, &open_error)) {
    case ReadStatus::ok:
      break;
    case ReadStatus::cannot_open:
      if (!posix) return make_error(env, atoms.not_found);
      return make_error(env, enif_make_tuple2(env, atoms.file_error,
                                              enif_make_atom(env, posix_error_name(open_error))));
    case ReadStatus::no_memory:
      return enif_make_badarg(env);
    case ReadStatus::cannot_size:
    case ReadStatus::cannot_read:
      return make_error(env, atoms.data_loss);
  }

  // Refused here, as TensorFlow would refuse a graph it cannot import: on
  // such a constant its import ends the process.
  if (!graph_def_constants_consistent(contents.get(), size)) {
    return make_error(env, atoms.invalid_argument);
  }

  // The buffer takes the contents over; deleting it hands them to free_buffer.
  BufferPtr def(TF_NewBuffer());
  def->data = contents.release();
  def->length = size;
  def->data_deallocator = free_buffer;

  StatusPtr status(TF_NewStatus());
  ImportOptionsPtr opts(TF_NewImportGraphDefOptions());
  GraphPtr graph(TF_NewGraph());
  TF_GraphImportGraphDef(graph.get(), def.get(), opts.get(), status.get());
  if (failed(status.get())) return status_code_error(env, status.get());
  return make_ok(env, make_graph_handle(env, std::move(graph)));
}

}  // namespace

ERL_NIF_TERM read_graph(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  return graph_from_file<read_graph>(env, argc, argv, false, "read_graph");
}

ERL_NIF_TERM graph_read(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  return graph_from_file<graph_read>(env, argc, argv, true, "graph_read");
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

ERL_NIF_TERM get_graph_ops(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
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
