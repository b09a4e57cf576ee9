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


}  // namespace kelvastrom
