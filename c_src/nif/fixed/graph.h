// Graph definition files into graph handles, and their operation names.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

KELVASTROM_API ERL_NIF_TERM read_graph(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM get_graph_ops(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
