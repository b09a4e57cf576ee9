// Sessions that live: one TensorFlow session per handle, run any number of
// times, by any number of processes at once, until closed or collected.
#pragma once

#include "vm/nif_util.h"
#include "vm/graph_handle.h"

namespace kelvastrom {

// Opens the session handle type; called when Kelvastrom.Native loads.
KELVASTROM_API bool open_session_type(ErlNifEnv* env);

// A handle for a session made elsewhere (a SavedModel's). The handle owns
// `session` from now on and keeps `graph`, the graph the session runs, alive
// until the session is deleted.
ERL_NIF_TERM make_session_handle(ErlNifEnv* env, SessionPtr session, GraphHandle* graph);

// session_new(graph, config, own_intra_pool): config is a serialized
// ConfigProto (may be empty); own_intra_pool gives the session an intra-op
// thread pool of its own, of the config's size.
KELVASTROM_API ERL_NIF_TERM session_new(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// session_run(session, feeds, fetches, targets): feeds a map of names to
// tensors, fetches and targets lists of names.
KELVASTROM_API ERL_NIF_TERM session_run(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM session_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
