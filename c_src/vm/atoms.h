// Status and datatype atoms for the current call's environment.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// Makes the atoms that the library uses on every call. Atom terms are valid
// in every environment, so they are made once, at load.
void init_atoms(ErlNifEnv* env);

// The status atom of a status whose code is not TF_OK.
ERL_NIF_TERM error_to_atom(ErlNifEnv* env, TF_Status* status);
ERL_NIF_TERM datatype_to_atom(ErlNifEnv* env, TF_DataType type);

}  // namespace kelvastrom
