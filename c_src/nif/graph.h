// What a graph's operations are: type, inputs, outputs with type and shape;
// and graph outputs by the names runs use.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// graph_read(path): the fixed module's read_graph, answering a file that
// cannot be opened with {:error, {:file_error, posix}} (:enoent, :eacces,
// ...) instead of {:error, :not_found}.
KELVASTROM_API ERL_NIF_TERM graph_read(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// graph_describe(graph, name) -> {:ok, %{type:, inputs:, outputs:}} or
// {:error, {:unknown_operation, name}}.
KELVASTROM_API ERL_NIF_TERM graph_describe(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// graph_placeholders(graph) -> [%{name:, dtype:, shape:}] in the graph's order.
KELVASTROM_API ERL_NIF_TERM graph_placeholders(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// graph_output(graph, "op" | "op:index") -> {:ok, %{dtype:, shape:}} or the
// refusals of resolve_output below.
KELVASTROM_API ERL_NIF_TERM graph_output(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// graph_has_operation(graph, name) -> true | false.
KELVASTROM_API ERL_NIF_TERM graph_has_operation(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// The resolvers return false with what the call answers in `refusal`: bad
// argument for a term that is no binary, else an error for a name the graph
// lacks: {:unknown_operation, name}, or {:bad_output_index, name, outputs}
// for an index past the operation's outputs.

// "op" or "op:index" (formats/output_name.h) -> the output.
bool resolve_output(ErlNifEnv* env, TF_Graph* graph, ERL_NIF_TERM name, TF_Output* out,
                    ERL_NIF_TERM* refusal);
// An operation by its name.
bool resolve_operation(ErlNifEnv* env, TF_Graph* graph, ERL_NIF_TERM name, TF_Operation** out,
                       ERL_NIF_TERM* refusal);

// Whether a run may wait for something outside it (formats/waiting_ops.h):
// an op of such a type that `output` depends on (any op of the graph if
// `output` is null), or a call of one of the graph's functions when one of
// them holds such an op. Walks the graph: for a large one, dirty work.
bool may_wait_for_good(TF_Graph* graph, TF_Operation* output);

// Whether the graph may loop: a while loop of its own (Enter, While) or a
// function, which may hold one. Walks the graph: for a large one, dirty work.
bool may_loop(TF_Graph* graph);

}  // namespace kelvastrom
