/*
 * Turns TensorFlow statuses into error terms, taking the code from a table of atoms that
 * init_status_atoms must fill before the first reply is built.
 */
#include "vm/status.h"

#include "vm/atoms.h"
#include "vm/status_names.h"

namespace kelvastrom {

namespace {
// Atoms, unlike other terms, outlive the environment they were made in, so they can be kept
// between calls.
ERL_NIF_TERM code_atoms[kStatusCodeCount];
}  // namespace

void init_status_atoms(ErlNifEnv* env) {
  for (unsigned i = 0; i < kStatusCodeCount; ++i) code_atoms[i] = enif_make_atom(env, kStatusCodeNames[i]);
}

ERL_NIF_TERM status_code_atom(TF_Status* status) {
  // Unsigned, so one comparison also catches negative codes: 17 or -1 falls back to slot 0.
  const auto code = static_cast<unsigned>(TF_GetCode(status));
  return code_atoms[code < kStatusCodeCount ? code : 0];
}

ERL_NIF_TERM status_error(ErlNifEnv* env, TF_Status* status) {
  return make_error(env, enif_make_tuple2(env, status_code_atom(status), make_binary(env, TF_Message(status))));
}

ERL_NIF_TERM status_error(ErlNifEnv* env, TF_Status* status, ERL_NIF_TERM tag) {
  return make_error(env, enif_make_tuple3(env, tag, status_code_atom(status),
                                          make_binary(env, TF_Message(status))));
}

ERL_NIF_TERM status_code_error(ErlNifEnv* env, TF_Status* status) {
  return make_error(env, status_code_atom(status));
}

}  // namespace kelvastrom
