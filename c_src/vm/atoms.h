// The atoms the library answers with, made once when either module's
// library loads (atom terms are valid in every environment), and the term
// helpers built on them.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

struct Atoms {
  ERL_NIF_TERM ok, error;
  ERL_NIF_TERM nil, true_, false_;
  ERL_NIF_TERM nan, infinity, neg_infinity;
  // %Kelvastrom.Tensor{} and the maps of Graph.describe/2.
  ERL_NIF_TERM struct_, tensor_module, ref, dtype, shape;
  ERL_NIF_TERM type, inputs, outputs, name;
  // Error reasons.
  ERL_NIF_TERM unknown_operation, bad_output_index, run_failed, closed_session;
  ERL_NIF_TERM feed_shape_mismatch, feed_dtype_mismatch, invalid_op_call, missing_ops;
  // The arguments a refusal names.
  ERL_NIF_TERM session, feeds, fetches, targets;
  ERL_NIF_TERM tensorflow_error, unsupported_type, non_finite, bad_value;
  ERL_NIF_TERM invalid_argument, not_found, data_loss, resource_exhausted, file_error;
  // SavedModels.
  ERL_NIF_TERM method_name, unknown_tags;
  // Images.
  ERL_NIF_TERM invalid_image, too_many_pixels, out_of_memory;
  // to_list modes.
  ERL_NIF_TERM exact, floats;
};

KELVASTROM_API extern Atoms atoms;

// Makes every atom of the library: those above, the status codes' and the
// data types'. Both load callbacks call it (either module may load first);
// making an atom again gives the same term.
KELVASTROM_API void init_atoms(ErlNifEnv* env);

inline ERL_NIF_TERM make_ok(ErlNifEnv* env, ERL_NIF_TERM value) {
  return enif_make_tuple2(env, atoms.ok, value);
}
inline ERL_NIF_TERM make_error(ErlNifEnv* env, ERL_NIF_TERM reason) {
  return enif_make_tuple2(env, atoms.error, reason);
}

// A binary holding a copy of the bytes.
ERL_NIF_TERM make_binary(ErlNifEnv* env, const char* text, size_t len);
inline ERL_NIF_TERM make_binary(ErlNifEnv* env, const char* text) {
  return make_binary(env, text, std::strlen(text));
}

}  // namespace kelvastrom
