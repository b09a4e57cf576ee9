// Sessions that live: one TensorFlow session per handle, run any number of
// times, by any number of processes at once, until closed or collected.
#pragma once

#include "vm/nif_util.h"
#include "vm/graph_handle.h"

namespace kelvastrom {

// Opens the session handle type; called when Kelvastrom.Runtime loads.
KELVASTROM_API bool open_session_type(ErlNifEnv* env);

// A handle for a session made elsewhere (a SavedModel's). The handle owns
// `session` from now on and keeps `graph`, the graph the session runs, alive
// until the session is deleted.
ERL_NIF_TERM make_session_handle(ErlNifEnv* env, SessionPtr session, GraphHandle* graph);


}  // namespace kelvastrom
