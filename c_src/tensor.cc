#include "tensor.h"

namespace kelvastrom {

ERL_NIF_TERM float64_tensor(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM float32_tensor(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM int32_tensor(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM float64_tensor_alloc(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM float32_tensor_alloc(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM int32_tensor_alloc(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM string_tensor(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM tensor_datatype(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM tensor_to_matrix(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

}  // namespace kelvastrom
