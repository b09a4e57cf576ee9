// Graph definition files into graph handles, and their operation names.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

KELVASTROM_API ERL_NIF_TERM read_graph(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// graph_read(path): Kelvastrom.Native's read_graph, which answers a file that
// cannot be opened with {:error, {:file_error, posix}} (:enoent, :eacces,
// ...) instead of {:error, :not_found}.
KELVASTROM_API ERL_NIF_TERM graph_read(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM get_graph_ops(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
