// Kelvastrom.Native's entry: its function table and load callback. The
// tensor and graph handle types are the core library's, registered when
// Kelvastrom.NIFs loads (its Elixir module makes sure that comes first);
// this library opens only its own session type.
#include "eager_ops.h"
#include "graph_info.h"
#include "jpeg.h"
#include "live_session.h"
#include "native_atoms.h"
#include "saved_model.h"
#include "tensor_data.h"

using namespace kelvastrom;

namespace {

// Creating a session and running it can take any time: dirty schedulers.
// The tensor conversions move there themselves when their input is large.
constexpr unsigned kLongCall = ERL_NIF_DIRTY_JOB_CPU_BOUND;

ErlNifFunc nif_funcs[] = {
    {"session_new", 2, session_new, kLongCall},
    {"session_run", 4, session_run, kLongCall},
    {"session_close", 1, session_close, kLongCall},
    {"tensor_from_binary", 3, tensor_from_binary, 0},
    {"tensor_to_binary", 1, tensor_to_binary, 0},
    {"tensor_to_list", 2, tensor_to_list, 0},
    {"tensor_from_strings", 2, tensor_from_strings, 0},
    {"graph_describe", 2, graph_describe, 0},
    {"graph_placeholders", 1, graph_placeholders, 0},
    {"execute_op", 3, execute_op, kLongCall},
    {"decode_jpeg_image", 2, decode_jpeg_image, kLongCall},
    {"saved_model_load", 2, saved_model_load, kLongCall},
};

int load(ErlNifEnv* env, void** /*priv_data*/, ERL_NIF_TERM /*load_info*/) {
  // Without the core's handle types nothing here can work.
  if (!tensor_resource || !graph_resource) return -1;
  init_native_atoms(env);
  init_dtype_atoms(env);
  return open_session_type(env) ? 0 : -1;
}

}  // namespace

ERL_NIF_INIT(Elixir.Kelvastrom.Native, nif_funcs, load, nullptr, nullptr, nullptr)
