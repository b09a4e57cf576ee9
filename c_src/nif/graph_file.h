// Graph definition files into graph handles, for both modules' readers.
#pragma once

#include <string>
#include <vector>

#include "formats/graph_def_check.h"
#include "formats/graph_ops.h"
#include "nif/op_exec.h"
#include "vm/atoms.h"
#include "vm/graph_deleter.h"
#include "vm/graph_handle.h"
#include "vm/scheduling.h"
#include "vm/status.h"

namespace kelvastrom {

// Frees graph definition contents that came from malloc.
inline void free_graph_buffer(void* data, size_t /*length*/) { std::free(data); }

// False, with {:error, {:missing_ops, names}}, when TensorFlow has no
// definition for some of `ops` (an op library nobody loaded defines them):
// refused before TensorFlow sees the graph, every one named.
inline bool ops_registered(ErlNifEnv* env, const std::vector<std::string>& ops, ERL_NIF_TERM* refusal) {
  const std::vector<std::string> missing = unregistered_ops(ops);
  if (missing.empty()) return true;
  std::vector<ERL_NIF_TERM> names;
  for (const std::string& op : missing) names.push_back(make_binary(env, op.data(), op.size()));
  *refusal = make_error(env, enif_make_tuple2(env, atoms.missing_ops,
                                              enif_make_list_from_array(env, names.data(),
                                                                        static_cast<unsigned>(names.size()))));
  return false;
}

// The graph in the file at argv[0], for both modules' functions: `Self`
// and `name` are the caller's, for its hop to a dirty scheduler. A file that
// cannot be opened is {:error, :not_found}, or with `posix` {:error,
// {:file_error, posix}}. With `check_ops`, a graph that uses ops TensorFlow
// has no definition for is {:error, {:missing_ops, names}}.
template <NifFunction Self>
inline ERL_NIF_TERM graph_from_file(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], bool posix,
                                    bool check_ops, const char* name) {
  CString path;
  if (!path.init(env, argv[0]) || !has_extension(path.c_str(), "pb")) return enif_make_badarg(env);
  // TensorFlow's op registry is read once, in some milliseconds.
  if (leave_normal_scheduler(file_size(path.c_str()) > normal_limit::kGraphDefBytes ||
                             (check_ops && !op_defs_read()))) {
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
  if (check_ops) {
    std::vector<std::string> ops;
    ERL_NIF_TERM refusal;
    switch (read_graph_def_ops(contents.get(), size, &ops)) {
      case GraphOpsResult::ok:
        if (!ops_registered(env, ops, &refusal)) return refusal;
        break;
      case GraphOpsResult::malformed:  // checked above: TensorFlow's to refuse
        break;
      case GraphOpsResult::no_memory:
        return enif_make_badarg(env);
    }
  }

  // The buffer takes the contents over; deleting it hands them to free_graph_buffer.
  BufferPtr def(TF_NewBuffer());
  def->data = contents.release();
  def->length = size;
  def->data_deallocator = free_graph_buffer;

  StatusPtr status(TF_NewStatus());
  ImportOptionsPtr opts(TF_NewImportGraphDefOptions());
  GraphPtr graph(TF_NewGraph());
  TF_GraphImportGraphDef(graph.get(), def.get(), opts.get(), status.get());
  if (failed(status.get())) return status_code_error(env, status.get());
  return make_ok(env, make_graph_handle(env, std::move(graph)));
}

}  // namespace kelvastrom
