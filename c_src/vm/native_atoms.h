// Atoms of Kelvastrom.Native, made once when its library loads.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

struct NativeAtoms {
  ERL_NIF_TERM nil, true_, false_;
  ERL_NIF_TERM nan, infinity, neg_infinity;
  // %Kelvastrom.Tensor{} and the maps of Graph.describe/2.
  ERL_NIF_TERM struct_, tensor_module, ref, dtype, shape;
  ERL_NIF_TERM type, inputs, outputs, name;
  // Error reasons.
  ERL_NIF_TERM unknown_operation, bad_output_index, run_failed, closed_session;
  ERL_NIF_TERM tensorflow_error, unsupported_type, non_finite;
  // SavedModels.
  ERL_NIF_TERM method_name, unknown_tags, data_loss, resource_exhausted;
  // to_list modes.
  ERL_NIF_TERM exact, floats;
};

extern NativeAtoms atoms;

KELVASTROM_API void init_native_atoms(ErlNifEnv* env);

// The status atom of a failed TensorFlow status and its message as a binary.
ERL_NIF_TERM status_code_atom(ErlNifEnv* env, TF_Status* status);
ERL_NIF_TERM status_message(ErlNifEnv* env, TF_Status* status);

// A binary holding a copy of the C string.
ERL_NIF_TERM make_binary(ErlNifEnv* env, const char* text, size_t len);
inline ERL_NIF_TERM make_binary(ErlNifEnv* env, const char* text) {
  return make_binary(env, text, std::strlen(text));
}

}  // namespace kelvastrom
