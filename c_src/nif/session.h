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

// session_new(graph, config, own_intra_pool): config is a serialized
// ConfigProto (may be empty); own_intra_pool gives the session an intra-op
// thread pool of its own, of the config's size.
KELVASTROM_API ERL_NIF_TERM session_new(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// session_run(ref, session, feeds, fetches, targets, timeout_ms): feeds a
// map of names to tensors, fetches and targets lists of names, timeout_ms
// TensorFlow's deadline for the run (0 for none). Names the graph lacks, a
// feed of a shape the graph does not take and a closed session are refused
// here. A run of a graph without ops that wait for other runs, and without
// a timeout, takes place on a dirty scheduler and the result is its reply;
// any other goes to one of the library's threads and the result is a job
// handle (vm/jobs.h), the reply coming as {ref, reply}.
KELVASTROM_API ERL_NIF_TERM session_run(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM session_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
