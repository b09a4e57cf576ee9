// What a graph's operations are: type, inputs, outputs with type and shape;
// and graph outputs by the names runs use.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {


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
