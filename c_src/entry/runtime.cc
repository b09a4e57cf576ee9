// Kelvastrom.Runtime's entry: its load callback. Its native functions are
// the core library's rows of the runtime module (vm/native_function.h); the
// tensor and graph handle types are the core's, registered when
// Kelvastrom.NIFs loads (before any call: its Elixir module makes sure), so
// this library opens only its own session and job types.

#include "nif/session.h"
#include "vm/atoms.h"
#include "vm/barrier.h"
#include "vm/jobs.h"
#include "vm/native_function.h"

using namespace kelvastrom;

namespace {

int load(ErlNifEnv* env, void** priv_data, ERL_NIF_TERM load_info) {
  // A call that throws answers {:error, :out_of_memory} (or {:error, {:internal, message}}).
  *priv_data = exception_policy(ExceptionReply::error_tuple);
  // The core's handle types may be registered after this (Kelvastrom.NIFs
  // loads later in a release's embedded boot); they are read at call time.
  init_atoms(env);
  // The bound of the job threads: `config :kelvastrom, max_job_threads: n`.
  ERL_NIF_TERM value;
  unsigned max_threads;
  if (enif_is_map(env, load_info) &&
      enif_get_map_value(env, load_info, enif_make_atom(env, "max_job_threads"), &value) &&
      enif_get_uint(env, value, &max_threads)) {
    set_max_job_threads(max_threads);
  }
  return open_session_type(env) && open_job_type(env) ? 0 : -1;
}

}  // namespace

NATIVE_ENTRY(Elixir.Kelvastrom.Runtime, runtime, load, nullptr)
