#include "vm/atoms.h"

#include "vm/atom_names.h"

namespace kelvastrom {

ERL_NIF_TERM atom_ok;
ERL_NIF_TERM atom_error;

void init_atoms(ErlNifEnv* env) {
  atom_ok = enif_make_atom(env, "ok");
  atom_error = enif_make_atom(env, "error");
}

ERL_NIF_TERM error_to_atom(ErlNifEnv* env, TF_Status* status) {
  return enif_make_atom(env, status_code_name(static_cast<unsigned>(TF_GetCode(status))));
}

ERL_NIF_TERM datatype_to_atom(ErlNifEnv* env, TF_DataType type) {
  return enif_make_atom(env, datatype_name(static_cast<unsigned>(type)));
}

}  // namespace kelvastrom
