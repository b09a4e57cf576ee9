#include "nif/graph.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "formats/waiting_ops.h"

#include "formats/output_name.h"
#include "nif/graph_file.h"
#include "vm/atoms.h"
#include "vm/dtypes.h"
#include "vm/graph_handle.h"
#include "vm/shape.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

// The statically known shape of an output: nil for an unknown rank, nil
// for each unknown dimension.
ERL_NIF_TERM output_shape(ErlNifEnv* env, TF_Graph* graph, TF_Output out) {
  StatusPtr status(TF_NewStatus());
  const int ndims = TF_GraphGetTensorNumDims(graph, out, status.get());
  // TensorFlow gives -1 for an unknown rank. A rank above kMaxDims is reported as nil too, since
  // dims below has no room for it.
  if (TF_GetCode(status.get()) != TF_OK || ndims < 0 || ndims > kMaxDims) return atoms.nil;
  int64_t dims[kMaxDims];
  TF_GraphGetTensorShape(graph, out, dims, ndims, status.get());
  if (TF_GetCode(status.get()) != TF_OK) return atoms.nil;
  return shape_tuple(env, dims, ndims);
}

// Keys and values are paired by position. The keys must be distinct: the VM makes no map from
// duplicates, and the result of the call is not looked at here.
ERL_NIF_TERM make_map(ErlNifEnv* env, const ERL_NIF_TERM* keys, const ERL_NIF_TERM* values,
                      size_t n) {
  ERL_NIF_TERM map;
  enif_make_map_from_arrays(env, const_cast<ERL_NIF_TERM*>(keys), const_cast<ERL_NIF_TERM*>(values), n, &map);
  return map;
}

ERL_NIF_TERM output_info(ErlNifEnv* env, TF_Graph* graph, TF_Output out) {
  const ERL_NIF_TERM keys[] = {atoms.dtype, atoms.shape};
  const ERL_NIF_TERM values[] = {dtype_atom(TF_OperationOutputType(out)),
                                 output_shape(env, graph, out)};
  return make_map(env, keys, values, 2);
}

// "op:index", the name a run fetches it by.
ERL_NIF_TERM output_name(ErlNifEnv* env, TF_Output out) {
  const char* op = TF_OperationName(out.oper);
  const size_t len = std::strlen(op);
  char index[16];
  // The longest index text, a colon and 11 characters of a 32-bit int, fits with its NUL. The
  // length returned leaves the NUL out, so output 0 of "dense" becomes the 7 bytes "dense:0".
  const int index_len = std::snprintf(index, sizeof index, ":%d", out.index);
  ERL_NIF_TERM term;
  unsigned char* bytes = enif_make_new_binary(env, len + index_len, &term);
  std::memcpy(bytes, op, len);
  std::memcpy(bytes + len, index, index_len);
  return term;
}

ERL_NIF_TERM unknown_operation(ErlNifEnv* env, ERL_NIF_TERM name) {
  return make_error(env, enif_make_tuple2(env, atoms.unknown_operation, name));
}

// Whether a function of the graph's library holds an op that waits, and
// the names of its functions (which ops may have as their type).
bool library_waits(TF_Graph* graph, std::unordered_set<std::string>* names) {
  std::vector<TF_Function*> functions(static_cast<size_t>(TF_GraphNumFunctions(graph)));
  StatusPtr status(TF_NewStatus());
  const int n = TF_GraphGetFunctions(graph, functions.data(), static_cast<int>(functions.size()),
                                     status.get());
  bool waits = false;
  // No early exit once a waiting function is found: the names must be complete for
  // calls_function(), and each handle belongs to this function and has to be deleted. Only the
  // search of further definitions is skipped.
  for (int i = 0; i < n; ++i) {
    names->insert(TF_FunctionName(functions[i]));
    BufferPtr def(TF_NewBuffer());
    TF_FunctionToFunctionDef(functions[i], def.get(), status.get());
    if (TF_GetCode(status.get()) == TF_OK) {
      waits = waits || function_def_waits(static_cast<const uint8_t*>(def->data), def->length);
    }
    TF_DeleteFunction(functions[i]);
  }
  return waits;
}

// Whether the op calls a function: one of the library's by its type, or
// any through a function attribute (While, If, PartitionedCall, ...).
bool calls_function(TF_Operation* op, const std::unordered_set<std::string>& functions,
                    TF_Status* status) {
  if (functions.count(TF_OperationOpType(op))) return true;
  for (int i = 0; i < TF_OperationGetNumAttrs(op); ++i) {
    // Sized to the exact length TensorFlow reports; the string supplies the terminating NUL that
    // the metadata lookup needs.
    std::string name(static_cast<size_t>(TF_OperationGetAttrNameLength(op, i)), '\0');
    TF_OperationGetAttrName(op, i, name.data(), status);
    const TF_AttrMetadata meta = TF_OperationGetAttrMetadata(op, name.c_str(), status);
    if (TF_GetCode(status) == TF_OK && meta.type == TF_ATTR_FUNC) return true;
  }
  return false;
}

}  // namespace

// Without an output, every operation of the graph is tested; with one, only those it depends on,
// itself included. Feeds are not known here, so the walk also goes on through operations whose
// outputs a run would replace.
bool may_wait_for_good(TF_Graph* graph, TF_Operation* output) {
  std::unordered_set<std::string> functions;
  // One waiting function makes a call to any function count. That also covers a function that
  // holds no waiting op itself but calls one that does.
  const bool functions_wait = TF_GraphNumFunctions(graph) > 0 && library_waits(graph, &functions);
  StatusPtr status(TF_NewStatus());
  if (!output) {
    size_t pos = 0;
    while (TF_Operation* op = TF_GraphNextOperation(graph, &pos)) {
      if (is_waiting_op(TF_OperationOpType(op))) return true;
      if (functions_wait && calls_function(op, functions, status.get())) return true;
    }
    return false;
  }
  std::vector<TF_Operation*> pending{output};
  // An operation is entered here when it is queued, so it is queued once at most, and the walk
  // ends even where a loop in the graph leads back to an earlier operation.
  std::unordered_set<TF_Operation*> seen{output};
  while (!pending.empty()) {
    TF_Operation* op = pending.back();
    pending.pop_back();
    if (is_waiting_op(TF_OperationOpType(op))) return true;
    if (functions_wait && calls_function(op, functions, status.get())) return true;
    auto visit = [&](TF_Operation* from) {
      if (from && seen.insert(from).second) pending.push_back(from);
    };
    for (int i = 0; i < TF_OperationNumInputs(op); ++i) visit(TF_OperationInput(TF_Input{op, i}).oper);
    // Control inputs have to run before the op as well, so a waiting op among them holds up the
    // output just as a data input would.
    std::vector<TF_Operation*> controls(static_cast<size_t>(TF_OperationNumControlInputs(op)));
    TF_OperationGetControlInputs(op, controls.data(), static_cast<int>(controls.size()));
    for (TF_Operation* c : controls) visit(c);
  }
  return false;
}

bool may_loop(TF_Graph* graph) {
  // Function bodies are not searched for loops; having any function is enough for a yes.
  if (TF_GraphNumFunctions(graph) > 0) return true;
  size_t pos = 0;
  while (TF_Operation* op = TF_GraphNextOperation(graph, &pos)) {
    const char* type = TF_OperationOpType(op);
    if (!strcmp(type, "Enter") || !strcmp(type, "While") || !strcmp(type, "StatelessWhile")) return true;
  }
  return false;
}

// On true only *out is set, on false only *refusal, which the caller returns as it is: either a
// badarg exception or an error tuple.
bool resolve_output(ErlNifEnv* env, TF_Graph* graph, ERL_NIF_TERM name, TF_Output* out,
                    ERL_NIF_TERM* refusal) {
  if (!enif_is_binary(env, name)) {
    *refusal = enif_make_badarg(env);
    return false;
  }
  CString text;
  if (!text.init(env, name)) {
    *refusal = unknown_operation(env, name);
    return false;
  }
  const OutputName parsed = parse_output_name(text.c_str(), text.size());
  // The lookup needs the operation's name alone: "split:1", parsed as length 5 and index 1, is
  // looked up as "split". Errors still carry the name as the caller gave it, from the untouched
  // term.
  text.truncate(parsed.op_length);
  TF_Operation* op = TF_GraphOperationByName(graph, text.c_str());
  if (!op) {
    *refusal = unknown_operation(env, name);
    return false;
  }
  const int outputs = TF_OperationNumOutputs(op);
  // The error's last element is the number of outputs, not the index asked for: index 2 on an
  // operation with two outputs reports 2, as does index 5.
  if (parsed.index >= outputs) {
    *refusal = make_error(
        env, enif_make_tuple3(env, atoms.bad_output_index, name, enif_make_int(env, outputs)));
    return false;
  }
  *out = TF_Output{op, parsed.index};
  return true;
}

// Takes the whole binary as the operation's name, with no index split off. Text that CString
// refuses counts as an unknown operation.
bool resolve_operation(ErlNifEnv* env, TF_Graph* graph, ERL_NIF_TERM name, TF_Operation** out,
                       ERL_NIF_TERM* refusal) {
  if (!enif_is_binary(env, name)) {
    *refusal = enif_make_badarg(env);
    return false;
  }
  CString text;
  *out = text.init(env, name) ? TF_GraphOperationByName(graph, text.c_str()) : nullptr;
  if (!*out) *refusal = unknown_operation(env, name);
  return *out != nullptr;
}

// graph_read(path): the fixed module's read_graph, answering a file that
// cannot be opened with {:error, {:file_error, posix}} (:enoent, :eacces,
// ...) instead of {:error, :not_found}, and a graph that uses ops TensorFlow
// has no definition for with {:error, {:missing_ops, names}}.
NATIVE(runtime, graph_read, 1, 0) {
  return graph_from_file<graph_read>(env, argc, argv, true, true, "graph_read");
}

// graph_describe(graph, name) -> {:ok, %{type:, inputs:, outputs:}} or
// {:error, {:unknown_operation, name}}.
NATIVE(runtime, graph_describe, 2, 0) {
  TF_Graph* graph = get_graph(env, argv[0]);
  if (!graph) return enif_make_badarg(env);
  TF_Operation* op;
  ERL_NIF_TERM refusal;
  if (!resolve_operation(env, graph, argv[1], &op, &refusal)) return refusal;

  ERL_NIF_TERM inputs = enif_make_list(env, 0);
  for (int i = TF_OperationNumInputs(op); i-- > 0;) {
    inputs = enif_make_list_cell(env, output_name(env, TF_OperationInput(TF_Input{op, i})), inputs);
  }
  ERL_NIF_TERM outputs = enif_make_list(env, 0);
  for (int i = TF_OperationNumOutputs(op); i-- > 0;) {
    outputs = enif_make_list_cell(env, output_info(env, graph, TF_Output{op, i}), outputs);
  }
  const ERL_NIF_TERM keys[] = {atoms.type, atoms.inputs, atoms.outputs};
  const ERL_NIF_TERM values[] = {make_binary(env, TF_OperationOpType(op)), inputs, outputs};
  return make_ok(env, make_map(env, keys, values, 3));
}

// graph_placeholders(graph) -> [%{name:, dtype:, shape:}] in the graph's order.
NATIVE(runtime, graph_placeholders, 1, 0) {
  TF_Graph* graph = get_graph(env, argv[0]);
  if (!graph) return enif_make_badarg(env);
  ERL_NIF_TERM found = enif_make_list(env, 0);
  size_t pos = 0;
  while (TF_Operation* op = TF_GraphNextOperation(graph, &pos)) {
    if (std::strcmp(TF_OperationOpType(op), "Placeholder") != 0) continue;
    const TF_Output out{op, 0};
    const ERL_NIF_TERM keys[] = {atoms.name, atoms.dtype, atoms.shape};
    const ERL_NIF_TERM values[] = {make_binary(env, TF_OperationName(op)),
                                   dtype_atom(TF_OperationOutputType(out)),
                                   output_shape(env, graph, out)};
    found = enif_make_list_cell(env, make_map(env, keys, values, 3), found);
  }
  ERL_NIF_TERM in_order;
  enif_make_reverse_list(env, found, &in_order);
  return in_order;
}

// graph_output(graph, "op" | "op:index") -> {:ok, %{dtype:, shape:}} or the
// refusals of resolve_output below.
NATIVE(runtime, graph_output, 2, 0) {
  TF_Graph* graph = get_graph(env, argv[0]);
  if (!graph) return enif_make_badarg(env);
  TF_Output out;
  ERL_NIF_TERM refusal;
  if (!resolve_output(env, graph, argv[1], &out, &refusal)) return refusal;
  return make_ok(env, output_info(env, graph, out));
}

// graph_has_operation(graph, name) -> true | false.
NATIVE(runtime, graph_has_operation, 2, 0) {
  TF_Graph* graph = get_graph(env, argv[0]);
  if (!graph || !enif_is_binary(env, argv[1])) return enif_make_badarg(env);
  CString name;
  const bool found = name.init(env, argv[1]) && TF_GraphOperationByName(graph, name.c_str());
  return found ? atoms.true_ : atoms.false_;
}

}  // namespace kelvastrom
