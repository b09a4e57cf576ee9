/*
 * Fills the one global table of atom terms that replies are built from, and copies byte ranges
 * into new binary terms. init_atoms has to run before the table is read; it also sets up the
 * status and data type atoms, so a load callback needs just this call.
 */
#include "vm/atoms.h"

#include "vm/dtypes.h"
#include "vm/status.h"

namespace kelvastrom {

// Static storage starts every field at zero, so a field added to the struct but not set in
// init_atoms would put an invalid term into replies.
Atoms atoms;

void init_atoms(ErlNifEnv* env) {
  auto a = [env](const char* name) { return enif_make_atom(env, name); };
  atoms.ok = a("ok");
  atoms.error = a("error");
  atoms.nil = a("nil");
  atoms.true_ = a("true");
  atoms.false_ = a("false");
  atoms.nan = a("nan");
  atoms.infinity = a("infinity");
  atoms.neg_infinity = a("neg_infinity");
  atoms.struct_ = a("__struct__");
  // Elixir module names are atoms with this prefix: Kelvastrom.Tensor in Elixir code is this very
  // atom.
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
  atoms.feed_shape_mismatch = a("feed_shape_mismatch");
  atoms.feed_dtype_mismatch = a("feed_dtype_mismatch");
  atoms.invalid_op_call = a("invalid_op_call");
  atoms.missing_ops = a("missing_ops");
  atoms.session = a("session");
  atoms.feeds = a("feeds");
  atoms.fetches = a("fetches");
  atoms.targets = a("targets");
  atoms.out_of_memory = a("out_of_memory");
  atoms.tensorflow_error = a("tensorflow_error");
  atoms.unsupported_type = a("unsupported_type");
  atoms.non_finite = a("non_finite");
  atoms.bad_value = a("bad_value");
  atoms.invalid_argument = a("invalid_argument");
  atoms.not_found = a("not_found");
  atoms.data_loss = a("data_loss");
  atoms.resource_exhausted = a("resource_exhausted");
  atoms.file_error = a("file_error");
  atoms.method_name = a("method_name");
  atoms.unknown_tags = a("unknown_tags");
  atoms.invalid_image = a("invalid_image");
  atoms.too_many_pixels = a("too_many_pixels");
  atoms.exact = a("exact");
  atoms.floats = a("floats");
  init_status_atoms(env);
  init_dtype_atoms(env);
}

ERL_NIF_TERM make_binary(ErlNifEnv* env, const char* text, size_t len) {
  ERL_NIF_TERM term;
  // The environment owns these bytes, so there is nothing to release here.
  unsigned char* bytes = enif_make_new_binary(env, len, &term);
  // With len 0 text may be null, which memcpy does not allow even for zero bytes.
  if (len) std::memcpy(bytes, text, len);
  return term;
}

}  // namespace kelvastrom
