// The entry library of Kelvastrom.NIFs: its function table and load callback.
// Everything else, the handle types included, is in the core library.
#include "nif/fixed/csv.h"
#include "nif/fixed/graph.h"
#include "nif/fixed/image.h"
#include "nif/fixed/matrix.h"
#include "nif/fixed/run_session.h"
#include "nif/fixed/tensor.h"
#include "vm/atoms.h"
#include "vm/barrier.h"
#include "vm/graph_deleter.h"
#include "vm/graph_handle.h"
#include "vm/malloc_tuning.h"
#include "vm/matrix.h"
#include "vm/tensor_handle.h"

using namespace kelvastrom;

namespace {

ERL_NIF_TERM version(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_string(env, TF_Version(), ERL_NIF_LATIN1);
}

// Every call arrives on the caller's normal scheduler, through the exception
// barrier; those with long work ahead continue on a dirty one (scheduling.h).
ErlNifFunc nif_funcs[] = {
    {"create_matrix", 3, barrier<create_matrix>, 0},
    {"matrix_pos", 3, barrier<matrix_pos>, 0},
    {"append_to_matrix", 2, barrier<append_to_matrix>, 0},
    {"size_of_matrix", 1, barrier<size_of_matrix>, 0},
    {"matrix_to_lists", 1, barrier<matrix_to_lists>, 0},
    {"version", 0, barrier<version>, 0},
    {"read_graph", 1, barrier<read_graph>, 0},
    {"get_graph_ops", 1, barrier<get_graph_ops>, 0},
    {"float64_tensor", 2, barrier<float64_tensor>, 0},
    {"float64_tensor", 1, barrier<float64_tensor>, 0},
    {"float32_tensor", 2, barrier<float32_tensor>, 0},
    {"float32_tensor", 1, barrier<float32_tensor>, 0},
    {"int32_tensor", 2, barrier<int32_tensor>, 0},
    {"int32_tensor", 1, barrier<int32_tensor>, 0},
    {"string_tensor", 1, barrier<string_tensor>, 0},
    {"tensor_datatype", 1, barrier<tensor_datatype>, 0},
    {"float64_tensor_alloc", 1, barrier<float64_tensor_alloc>, 0},
    {"float32_tensor_alloc", 1, barrier<float32_tensor_alloc>, 0},
    {"int32_tensor_alloc", 1, barrier<int32_tensor_alloc>, 0},
    {"run_session", 5, barrier<run_session>, 0},
    {"load_image_as_tensor", 1, barrier<load_image_as_tensor>, 0},
    {"load_csv_as_matrix", 3, barrier<load_csv_as_matrix>, 0},
    {"add_scalar_to_matrix", 2, barrier<add_scalar_to_matrix>, 0},
    {"subtract_scalar_from_matrix", 2, barrier<subtract_scalar_from_matrix>, 0},
    {"multiply_matrix_with_scalar", 2, barrier<multiply_matrix_with_scalar>, 0},
    {"divide_matrix_by_scalar", 2, barrier<divide_matrix_by_scalar>, 0},
    {"add_matrices", 2, barrier<add_matrices>, 0},
    {"subtract_matrices", 2, barrier<subtract_matrices>, 0},
    {"tensor_to_matrix", 1, barrier<tensor_to_matrix>, 0},
};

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

ERL_NIF_INIT(Elixir.Kelvastrom.NIFs, nif_funcs, res_loader, nullptr, nullptr, res_unloader)
