// SavedModel directories into a live session, its graph and its signatures.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats/graph_def_check.h"
#include "formats/graph_ops.h"
#include "formats/meta_graph.h"
#include "nif/graph_file.h"
#include "nif/session.h"
#include "nif/session_threads.h"
#include "nif/tensor.h"
#include "nif/unrestored_variables.h"
#include "vm/atoms.h"
#include "vm/dtypes.h"
#include "vm/graph_handle.h"
#include "vm/shape.h"
#include "vm/status.h"
#include "vm/native_function.h"

namespace kelvastrom {
namespace {

// Copies the text out, because the CString that holds it ends with this function.
bool get_string(ErlNifEnv* env, ERL_NIF_TERM term, std::string* out) {
  CString text;
  if (!text.init(env, term)) return false;
  out->assign(text.c_str(), text.size());
  return true;
}

// Appends to `out`. `list` is a by-value copy that the loop moves along, so at the end it is the
// tail: the empty list for a proper list, anything else for an improper one or a term that was no
// list. An empty list is accepted here, and load() turns it down itself.
bool get_strings(ErlNifEnv* env, ERL_NIF_TERM list, std::vector<std::string>* out) {
  ERL_NIF_TERM head;
  while (enif_get_list_cell(env, list, &head, &list)) {
    out->emplace_back();
    if (!get_string(env, head, &out->back())) return false;
  }
  return enif_is_empty_list(env, list);
}

// Names from a model become binaries, not atoms: the VM does not reclaim atoms, so loading many
// models would fill its atom table.
ERL_NIF_TERM string_term(ErlNifEnv* env, const std::string& s) {
  return make_binary(env, s.data(), s.size());
}

// Both vectors must have the same length, as keys.size() is the count for both. They are taken by
// value because the VM's function wants pointers to non-const terms.
ERL_NIF_TERM make_map(ErlNifEnv* env, std::vector<ERL_NIF_TERM> keys,
                      std::vector<ERL_NIF_TERM> values) {
  ERL_NIF_TERM map;
  // Keys are unique: the reader's maps and fixed atoms.
  enif_make_map_from_arrays(env, keys.data(), values.data(), keys.size(), &map);
  return map;
}

// A dtype of 0 and an unknown rank both become nil. A scalar is not nil: its `dims` is empty but
// its rank is known, so it goes through shape_tuple with 0 dimensions.
ERL_NIF_TERM tensor_info_term(ErlNifEnv* env, const SignatureTensor& t) {
  const ERL_NIF_TERM dtype =
      t.dtype == 0 ? atoms.nil : dtype_atom(static_cast<TF_DataType>(t.dtype));
  const ERL_NIF_TERM shape =
      t.unknown_rank ? atoms.nil : shape_tuple(env, t.dims.data(), static_cast<int>(t.dims.size()));
  return make_map(env, {atoms.name, atoms.dtype, atoms.shape},
                  {string_term(env, t.name), dtype, shape});
}

// The map's key is the name the signature gives the tensor; the name inside each value is the one
// stored in the tensor's own entry.
ERL_NIF_TERM tensors_term(ErlNifEnv* env,
                          const std::vector<std::pair<std::string, SignatureTensor>>& tensors) {
  std::vector<ERL_NIF_TERM> keys, values;
  for (const auto& [key, t] : tensors) {
    keys.push_back(string_term(env, key));
    values.push_back(tensor_info_term(env, t));
  }
  return make_map(env, keys, values);
}

// Builds nested maps, from the signature's key to its method name, inputs and outputs, the last
// two being maps from tensors_term.
ERL_NIF_TERM signatures_term(ErlNifEnv* env, const std::vector<Signature>& signatures) {
  std::vector<ERL_NIF_TERM> keys, values;
  for (const Signature& s : signatures) {
    keys.push_back(string_term(env, s.key));
    values.push_back(make_map(env, {atoms.method_name, atoms.inputs, atoms.outputs},
                              {string_term(env, s.method_name), tensors_term(env, s.inputs),
                               tensors_term(env, s.outputs)}));
  }
  return make_map(env, keys, values);
}

// A regular file's contents (anything else is not opened).
bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  MallocPtr<unsigned char> contents;
  size_t size = 0;
  if (read_whole_file(path.c_str(), contents, size) != ReadStatus::ok) return false;
  // The copy may throw std::bad_alloc, so callers must run under a handler for it.
  out->assign(contents.get(), contents.get() + size);
  return true;
}

// After TensorFlow found no MetaGraphDef for `tags`: the tag sets there are,
// when saved_model.pb is readable and none of them is `tags` (TensorFlow
// wants the very same set). Otherwise the failure was another one.
bool other_tag_sets(const std::string& dir, std::vector<std::string> tags,
                    std::vector<std::vector<std::string>>* sets) {
  std::vector<uint8_t> bytes;
  // When the file cannot be read or parsed the answer is false, and load() then passes on
  // TensorFlow's own error.
  if (!read_file(dir + "/saved_model.pb", &bytes)) return false;
  if (read_tag_sets(bytes.data(), bytes.size(), sets) != MetaGraphResult::ok) return false;
  // Sorting and dropping repeats makes two lists comparable as sets: {serve, gpu, serve} and {gpu,
  // serve} both become {gpu, serve}.
  auto as_set = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  tags = as_set(std::move(tags));
  // Also true when the file holds no tag sets at all; the caller then reports an empty list.
  // `sets` keeps the order and repeats of the file, since only copies are normalised.
  return std::none_of(sets->begin(), sets->end(),
                      [&](const std::vector<std::string>& s) { return as_set(s) == tags; });
}

// A list of lists of binaries, in the order they were read.
ERL_NIF_TERM tag_sets_term(ErlNifEnv* env, const std::vector<std::vector<std::string>>& sets) {
  std::vector<ERL_NIF_TERM> list;
  for (const auto& set : sets) {
    std::vector<ERL_NIF_TERM> tags;
    for (const auto& tag : set) tags.push_back(string_term(env, tag));
    list.push_back(enif_make_list_from_array(env, tags.data(), static_cast<unsigned>(tags.size())));
  }
  return enif_make_list_from_array(env, list.data(), static_cast<unsigned>(list.size()));
}

ERL_NIF_TERM unrestored_error(ErlNifEnv* env, const std::vector<std::string>& names) {
  constexpr size_t kNamed = 3;
  std::string list;
  // Names at most three variables to keep the message short: five names a to e give "a, b, c and 2
  // more".
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) list += (i ? ", " : "") + names[i];
  if (names.size() > kNamed) list += " and " + std::to_string(names.size() - kNamed) + " more";
  const std::string message =
      "the signatures read variables that TensorFlow's session loader neither restores nor "
      "initialises (" + list + "), as in what tf.saved_model.save writes for a Keras model; "
      "export a Keras model with model.export(path) instead";
  // Going through a TF_Status gives this refusal the same form as an error from TensorFlow itself.
  StatusPtr status(TF_NewStatus());
  TF_SetStatus(status.get(), TF_FAILED_PRECONDITION, message.c_str());
  return status_error(env, status.get());
}

// protobuf refuses to parse a message of 2 GB or more (its limit, and so
// TensorFlow's): such a saved_model.pb is refused before it is read (a 3 GB
// sparse one took 10 s and 6.5 GB resident before TensorFlow refused it).
constexpr uint64_t kMaxSavedModelBytes = (uint64_t{1} << 31) - 1;

ERL_NIF_TERM refusal(ErlNifEnv* env, TF_Code code, const std::string& message) {
  StatusPtr status(TF_NewStatus());
  TF_SetStatus(status.get(), code, message.c_str());
  return status_error(env, status.get());
}

// Why the variables the saver restores cannot be: TensorFlow's loader
// skips the restore when variables/variables.index does not exist (or
// cannot be looked at: a symlink loop), and the model loads with none of
// its variables set, every run failing. (A shard the index names that is
// missing fails TensorFlow's restore itself.) Empty when the index is there (anything but a
// regular file there fails TensorFlow's restore, or the irregular-file check).
std::string restore_index_missing(const std::string& dir) {
  const std::string index = dir + "/variables/variables.index";
  struct stat st;
  if (stat(index.c_str(), &st) != 0) {
    return "its saver restores variables, but variables/variables.index cannot be read (" +
           std::string(std::strerror(errno)) + ")";
  }
  return std::string();
}

ERL_NIF_TERM load(ErlNifEnv* env, const ERL_NIF_TERM argv[]) {
  std::string dir;
  std::vector<std::string> tags;
  ErlNifBinary config;
  const bool own_intra_pool = enif_is_identical(argv[3], atoms.true_);
  if (!get_string(env, argv[0], &dir) || !get_strings(env, argv[1], &tags) || tags.empty() ||
      !enif_inspect_binary(env, argv[2], &config) ||
      (!own_intra_pool && !enif_is_identical(argv[3], atoms.false_)))
    return enif_make_badarg(env);
  std::vector<const char*> tag_ptrs;
  for (const auto& tag : tags) tag_ptrs.push_back(tag.c_str());

  // TensorFlow opens whatever the folder holds (the graph, the variables'
  // shards, assets): a FIFO there would hold the load for good.
  const std::string irregular = first_irregular_file(dir);
  if (!irregular.empty()) {
    return make_error(env, enif_make_tuple2(env, enif_make_atom(env, "not_a_regular_file"),
                                            string_term(env, irregular)));
  }

  // TensorFlow's import ends the process on a constant of mixed types; a
  // model without a saved_model.pb (a .pbtxt one) is left to TensorFlow.
  {
    const std::string pb = dir + "/saved_model.pb";
    struct stat st;
    if (stat(pb.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > kMaxSavedModelBytes) {
      return refusal(env, TF_INVALID_ARGUMENT,
                     "not a SavedModel: saved_model.pb is " + std::to_string(st.st_size) +
                         " bytes, more than protobuf's limit of 2 GB");
    }
    std::vector<uint8_t> bytes;
    bool readable = false;
    try {
      readable = read_file(pb, &bytes);
    } catch (const std::bad_alloc&) {
      return enif_make_badarg(env);
    }
    std::vector<std::vector<std::string>> sets;
    if (readable) {
      switch (read_tag_sets(bytes.data(), bytes.size(), &sets)) {
        case MetaGraphResult::ok:
          break;
        case MetaGraphResult::malformed:
          return refusal(env, TF_INVALID_ARGUMENT,
                         "not a SavedModel: saved_model.pb is no SavedModel protocol buffer "
                         "(truncated, or malformed)");
        case MetaGraphResult::no_memory:
          throw std::bad_alloc();
      }
    }
    if (readable && !saved_model_constants_consistent(bytes.data(), bytes.size())) {
      return make_error(env, enif_make_tuple2(env, atoms.invalid_argument,
                                              make_binary(env,
                                                          "a graph constant whose tensor has "
                                                          "another type than its dtype")));
    }
    // Every op nobody registered named at once, and nothing written to
    // stderr, as TensorFlow's loader does on the first of them.
    std::vector<std::string> ops;
    ERL_NIF_TERM missing;
    const GraphOpsResult read_ops =
        readable ? read_saved_model_ops(bytes.data(), bytes.size(), tags, &ops) : GraphOpsResult::malformed;
    if (read_ops == GraphOpsResult::no_memory) throw std::bad_alloc();
    if (read_ops == GraphOpsResult::ok && !ops_registered(env, ops, &missing)) return missing;
  }

  GraphPtr graph(TF_NewGraph());
  SessionOptionsPtr options(TF_NewSessionOptions());
  BufferPtr meta_graph(TF_NewBuffer());
  StatusPtr status(TF_NewStatus());
  if (config.size) {
    TF_SetConfig(options.get(), config.data, config.size, status.get());
    if (failed(status.get())) return status_error(env, status.get());
  }
  SessionPtr session(load_saved_model_session(
      options.get(), dir.c_str(), tag_ptrs.data(), static_cast<int>(tag_ptrs.size()), graph.get(),
      meta_graph.get(), own_intra_pool, status.get()));
  if (failed(status.get()) || !session) {
    std::vector<std::vector<std::string>> sets;
    if (TF_GetCode(status.get()) == TF_NOT_FOUND && other_tag_sets(dir, tags, &sets))
      return make_error(env, enif_make_tuple2(env, atoms.unknown_tags, tag_sets_term(env, sets)));
    return status_error(env, status.get());
  }

  std::vector<Signature> signatures;
  switch (read_signatures(static_cast<const uint8_t*>(meta_graph->data), meta_graph->length,
                          &signatures)) {
    case MetaGraphResult::ok:
      break;
    case MetaGraphResult::malformed:
      return make_error(
          env, enif_make_tuple2(env, atoms.data_loss, make_binary(env, "unreadable MetaGraphDef")));
    case MetaGraphResult::no_memory:
      throw std::bad_alloc();
  }
  // Refused now rather than at the first run, with the export that works.
  LoadOps load_ops;
  const MetaGraphResult read_ops = read_load_ops(static_cast<const uint8_t*>(meta_graph->data),
                                                 meta_graph->length, &load_ops);
  if (read_ops == MetaGraphResult::no_memory) throw std::bad_alloc();
  if (read_ops == MetaGraphResult::ok) {
    if (!load_ops.restore_op.empty()) {
      const std::string why = restore_index_missing(dir);
      if (!why.empty()) {
        return refusal(env, TF_NOT_FOUND,
                       why + ": TensorFlow's loader would skip the restore and leave every "
                             "variable unset");
      }
    }
    const auto missing = unrestored_variables(graph.get(), signatures, load_ops);
    if (!missing.empty()) return unrestored_error(env, missing);
  }
  const ERL_NIF_TERM signatures_map = signatures_term(env, signatures);

  const ERL_NIF_TERM graph_term = make_graph_handle(env, std::move(graph));
  // The session handle keeps the graph alive (and deletes the session if it
  // cannot be made).
  if (enif_is_exception(env, graph_term)) return graph_term;
  const ERL_NIF_TERM session_term =
      make_session_handle(env, std::move(session), get_graph_handle(env, graph_term));
  if (enif_is_exception(env, session_term)) return session_term;
  return enif_make_tuple4(env, atoms.ok, session_term, graph_term, signatures_map);
}

}  // namespace

// saved_model_load(dir, tags, config, own_intra_pool) -> {ok, session, graph, signatures}
//   | {error, {unknown_tags, tag_sets}} | {error, {status, message}}.
// config and own_intra_pool as session_new takes them. Slow (reads and
// restores the variables): registered dirty CPU.
NATIVE(runtime, saved_model_load, 4, kDirty) {
  // The strings and vectors above allocate; no exception may reach the VM.
  // What was made so far is released on the way out.
  try {
    return load(env, argv);
  } catch (const std::bad_alloc&) {
    return make_error(env, enif_make_tuple2(env, atoms.resource_exhausted,
                                            make_binary(env, "no memory to load the SavedModel")));
  }
}

}  // namespace kelvastrom
