// Tensor handles built from numbers, matrices and strings; the type query;
// two-dimensional tensors back to matrices.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

KELVASTROM_API ERL_NIF_TERM float64_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM float32_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM int32_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM float64_tensor_alloc(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM float32_tensor_alloc(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM int32_tensor_alloc(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM string_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM tensor_datatype(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM tensor_to_matrix(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
