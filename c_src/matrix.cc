#include "matrix.h"

namespace kelvastrom {

ERL_NIF_TERM create_matrix(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM matrix_pos(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM size_of_matrix(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM matrix_to_lists(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM append_to_matrix(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM add_scalar_to_matrix(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM subtract_scalar_from_matrix(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM multiply_matrix_with_scalar(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM divide_matrix_by_scalar(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM add_matrices(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

ERL_NIF_TERM subtract_matrices(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

}  // namespace kelvastrom
