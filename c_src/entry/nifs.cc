// The entry library of Kelvastrom.NIFs: its load callback. Its native
// functions are the core library's rows of the fixed module
// (vm/native_function.h), the handle types the core's too.
#include "vm/atoms.h"
#include "vm/barrier.h"
#include "vm/graph_deleter.h"
#include "vm/graph_handle.h"
#include "vm/malloc_tuning.h"
#include "vm/matrix.h"
#include "vm/native_function.h"
#include "vm/tensor_handle.h"

using namespace kelvastrom;

namespace {

// A setting of the load information, the map of the application's
// settings that Kelvastrom.NIFs.load_nif/0 passes: a boolean or a
// non-negative integer, the default when the key is missing or of
// another type.
bool load_setting(ErlNifEnv* env, ERL_NIF_TERM info, const char* key, bool fallback) {
  ERL_NIF_TERM value;
  if (!enif_get_map_value(env, info, enif_make_atom(env, key), &value)) return fallback;
  if (enif_is_identical(value, enif_make_atom(env, "true"))) return true;
  if (enif_is_identical(value, enif_make_atom(env, "false"))) return false;
  return fallback;
}

ErlNifUInt64 load_setting(ErlNifEnv* env, ERL_NIF_TERM info, const char* key, ErlNifUInt64 fallback) {
  ERL_NIF_TERM value;
  ErlNifUInt64 n;
  if (!enif_get_map_value(env, info, enif_make_atom(env, key), &value)) return fallback;
  return enif_get_uint64(env, value, &n) ? n : fallback;
}

}  // namespace

extern "C" int res_loader(ErlNifEnv* env, void** priv_data, ERL_NIF_TERM load_info) {
  // The handle types of both modules but the live sessions' (Kelvastrom.Runtime's).
  init_atoms(env);
  if (!open_graph_type(env) || !open_tensor_type(env) || !open_matrix_type(env)) return -1;
  // A call that throws answers as one that found no memory: bad argument.
  *priv_data = exception_policy(ExceptionReply::badarg);
  // TensorFlow's runs are cheap in the VM only with malloc tuned
  // (malloc_tuning.h); a failed mallopt leaves malloc slower, not broken.
  if (load_setting(env, load_info, "tune_malloc", true)) {
    tune_malloc(MallocSettings(), static_cast<size_t>(load_setting(env, load_info, "top_pad", ErlNifUInt64{0})));
  }
  return start_graph_deleter() ? 0 : -1;
}

// When the module's code is purged and the library goes (graphs still
// queued are deleted first).
extern "C" void res_unloader(ErlNifEnv* /*env*/, void* /*priv_data*/) { stop_graph_deleter(); }

NATIVE_ENTRY(Elixir.Kelvastrom.NIFs, fixed, res_loader, res_unloader)
