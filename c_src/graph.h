// Graph definition files into graph handles, and their operation names.
#pragma once

#include "nif_util.h"

namespace kelvastrom {

ERL_NIF_TERM read_graph(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM get_graph_ops(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
