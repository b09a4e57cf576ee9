// What a graph's operations are: type, inputs, outputs with type and shape.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// graph_describe(graph, name) -> {:ok, %{type:, inputs:, outputs:}} or
// {:error, {:unknown_operation, name}}.
KELVASTROM_API ERL_NIF_TERM graph_describe(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// graph_placeholders(graph) -> [%{name:, dtype:, shape:}] in the graph's order.
KELVASTROM_API ERL_NIF_TERM graph_placeholders(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
