/*
 * Fills one process-wide table of atoms that later calls read without a lock, and turns a
 * TensorFlow status into an atom for its code and a binary for its text.
 */
#include "vm/native_atoms.h"

#include "vm/atom_names.h"

namespace kelvastrom {

NativeAtoms atoms;

// Must finish before anything reads the table, whose terms are zero until then. Atoms belong to no
// environment, so they outlive `env`.
void init_native_atoms(ErlNifEnv* env) {
  auto a = [env](const char* name) { return enif_make_atom(env, name); };
  atoms.nil = a("nil");
  atoms.true_ = a("true");
  atoms.false_ = a("false");
  atoms.nan = a("nan");
  atoms.infinity = a("infinity");
  atoms.neg_infinity = a("neg_infinity");
  atoms.struct_ = a("__struct__");
  // An Elixir module name is an atom with this prefix; without it the term would not equal
  // Kelvastrom.Tensor.
  atoms.tensor_module = a("Elixir.Kelvastrom.Tensor");
  atoms.ref = a("ref");
  atoms.dtype = a("dtype");
  atoms.shape = a("shape");
  atoms.type = a("type");
  atoms.inputs = a("inputs");
  atoms.outputs = a("outputs");
  atoms.name = a("name");
  atoms.unknown_operation = a("unknown_operation");
  atoms.bad_output_index = a("bad_output_index");
  atoms.run_failed = a("run_failed");
  atoms.closed_session = a("closed_session");
  atoms.tensorflow_error = a("tensorflow_error");
  atoms.unsupported_type = a("unsupported_type");
  atoms.non_finite = a("non_finite");
  atoms.method_name = a("method_name");
  atoms.unknown_tags = a("unknown_tags");
  atoms.data_loss = a("data_loss");
  atoms.resource_exhausted = a("resource_exhausted");
  atoms.exact = a("exact");
  atoms.floats = a("floats");
}

ERL_NIF_TERM status_code_atom(ErlNifEnv* env, TF_Status* status) {
  return enif_make_atom(env, status_code_name(static_cast<unsigned>(TF_GetCode(status))));
}

// The text is copied, so the status may be reused or deleted afterwards.
ERL_NIF_TERM status_message(ErlNifEnv* env, TF_Status* status) {
  return make_binary(env, TF_Message(status));
}

ERL_NIF_TERM make_binary(ErlNifEnv* env, const char* text, size_t len) {
  ERL_NIF_TERM term;
  unsigned char* bytes = enif_make_new_binary(env, len, &term);
  // With `len` 0 the copy is skipped, so `text` may then be null.
  if (len) std::memcpy(bytes, text, len);
  return term;
}

}  // namespace kelvastrom
