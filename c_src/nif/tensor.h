// Tensors as bytes, lists and structs: the element types by name, binaries
// in and out, nested lists out, string tensors of any shape.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// %Kelvastrom.Tensor{ref: handle, dtype: ..., shape: ...} for a handle term.
ERL_NIF_TERM tensor_struct(ErlNifEnv* env, ERL_NIF_TERM handle, TF_DataType dtype,
                           const int64_t* dims, int ndims);
// The same for a tensor TensorFlow made, which the new handle takes over.
ERL_NIF_TERM tensor_struct(ErlNifEnv* env, TF_Tensor* tensor);

KELVASTROM_API ERL_NIF_TERM tensor_from_binary(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// tensor_from_list(values, dtype, shape): a numeric or boolean tensor whose
// elements are the flat list's values in row-major order, {:ok, tensor} or
// {:error, {:bad_value, value}} for the first value the type does not take.
KELVASTROM_API ERL_NIF_TERM tensor_from_list(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM tensor_to_binary(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM tensor_to_list(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM tensor_from_strings(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// tensor_struct(handle) -> %Kelvastrom.Tensor{} for a handle the fixed
// module's constructors made.
KELVASTROM_API ERL_NIF_TERM tensor_struct(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
