// Kelvastrom.Runtime's entry: its function table and load callback. The
// tensor and graph handle types are the core library's, registered when
// Kelvastrom.NIFs loads (before any call: its Elixir module makes sure);
// this library opens only its own session type.
#include "nif/graph.h"
#include "nif/image.h"

#include "nif/ops.h"
#include "nif/saved_model.h"
#include "nif/session.h"
#include "nif/tensor.h"
#include "vm/atoms.h"
#include "vm/barrier.h"
#include "vm/jobs.h"

using namespace kelvastrom;

namespace {

// Every entry goes through the exception barrier. Creating a session can
// take any time: a dirty scheduler. Ops and runs, which may wait for good,
// are checked where they are called and run on the library's own threads
// (vm/jobs.h).
// The tensor conversions move there themselves when their input is large.
constexpr unsigned kLongCall = ERL_NIF_DIRTY_JOB_CPU_BOUND;

ErlNifFunc nif_funcs[] = {
    {"session_new", 3, barrier<session_new>, kLongCall},
    {"session_run", 6, barrier<session_run>, 0},
    {"session_close", 1, barrier<session_close>, kLongCall},
    {"tensor_from_binary", 3, barrier<tensor_from_binary>, 0},
    {"tensor_from_list", 3, barrier<tensor_from_list>, 0},
    {"tensor_to_binary", 1, barrier<tensor_to_binary>, 0},
    {"tensor_to_list", 2, barrier<tensor_to_list>, 0},
    {"tensor_from_strings", 2, barrier<tensor_from_strings>, 0},
    {"tensor_struct", 1, barrier<tensor_struct>, 0},
    {"graph_read", 1, barrier<graph_read>, 0},
    {"graph_describe", 2, barrier<graph_describe>, 0},
    {"graph_placeholders", 1, barrier<graph_placeholders>, 0},
    {"graph_output", 2, barrier<graph_output>, 0},
    {"graph_has_operation", 2, barrier<graph_has_operation>, 0},
    {"execute_op", 5, barrier<execute_op>, 0},
    {"job_cancel", 1, barrier<job_cancel>, 0},
    {"decode_image", 3, barrier<decode_image>, kLongCall},
    {"saved_model_load", 2, barrier<saved_model_load>, kLongCall},
};

int load(ErlNifEnv* env, void** priv_data, ERL_NIF_TERM /*load_info*/) {
  // A call that throws answers {:error, :out_of_memory} (or {:error, {:internal, message}}).
  *priv_data = exception_policy(ExceptionReply::error_tuple);
  // The core's handle types may be registered after this (Kelvastrom.NIFs
  // loads later in a release's embedded boot); they are read at call time.
  init_atoms(env);
  return open_session_type(env) && open_job_type(env) ? 0 : -1;
}

}  // namespace

ERL_NIF_INIT(Elixir.Kelvastrom.Runtime, nif_funcs, load, nullptr, nullptr, nullptr)
