// Failed TensorFlow statuses as error terms: the one place that reads a
// status's code and message for a reply.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

void init_status_atoms(ErlNifEnv* env);

// The code's atom (status_names.h): :invalid_argument, :not_found, ...
ERL_NIF_TERM status_code_atom(TF_Status* status);

// {:error, {code, message}}, message TensorFlow's own text as a binary;
// with a tag, {:error, {tag, code, message}}.
ERL_NIF_TERM status_error(ErlNifEnv* env, TF_Status* status);
ERL_NIF_TERM status_error(ErlNifEnv* env, TF_Status* status, ERL_NIF_TERM tag);

// {:error, code}: the replies of Kelvastrom.NIFs, which carry no message.
ERL_NIF_TERM status_code_error(ErlNifEnv* env, TF_Status* status);

inline bool failed(TF_Status* status) { return TF_GetCode(status) != TF_OK; }

}  // namespace kelvastrom
