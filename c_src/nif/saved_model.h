// SavedModel directories into a live session, its graph and its signatures.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// saved_model_load(dir, tags) -> {ok, session, graph, signatures}
//   | {error, {unknown_tags, tag_sets}} | {error, {status, message}}.
// Slow (reads and restores the variables): registered dirty CPU.
KELVASTROM_API ERL_NIF_TERM saved_model_load(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
