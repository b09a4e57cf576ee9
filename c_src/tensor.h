// Tensor handles built from numbers, matrices and strings; the type query;
// two-dimensional tensors back to matrices.
#pragma once

#include "nif_util.h"

namespace kelvastrom {

// Tensor data for TF_NewTensor: a block from enif_alloc, aligned to 64 bytes
// so that TensorFlow takes it over instead of copying it, and returned by
// tensor_deallocator. Null if memory is short.
void* alloc_tensor_data(size_t len);
// Returns a block of alloc_tensor_data() that no tensor has taken over.
void free_tensor_data(void* data);

ERL_NIF_TERM float64_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM float32_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM int32_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM float64_tensor_alloc(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM float32_tensor_alloc(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM int32_tensor_alloc(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM string_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM tensor_datatype(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM tensor_to_matrix(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
