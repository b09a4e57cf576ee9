// The matrix handle: nrows x ncols doubles in row-major order, inside the
// handle's own resource allocation, so that the collector counts their size.
// A matrix never changes once it has been returned to a caller; every
// operation that yields a matrix yields a new one.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

struct Matrix {
  uint32_t nrows;
  uint32_t ncols;
  double* data;  // nrows * ncols values, 64-byte aligned, behind the record
};

KELVASTROM_API extern ErlNifResourceType* resource_type;  // "matrix"

// Opens the type; the load callback of Kelvastrom.NIFs calls it. False if
// the type cannot be had.
KELVASTROM_API bool open_matrix_type(ErlNifEnv* env);

// Allocates a matrix handle with room for nrows x ncols values, left unset.
// Null if the element count does not fit in 32 bits or memory is short;
// nothing is allocated short. The guard releases the handle unless it is
// turned into a term with make_resource_term().
KELVASTROM_API ResourcePtr<Matrix> alloc_matrix(ErlNifEnv* env, uint32_t nrows, uint32_t ncols);

// A float term, else an integer in the signed 64-bit range as a double.
KELVASTROM_API bool get_number(ErlNifEnv* env, ERL_NIF_TERM term, double* dp);

// The matrix behind a matrix handle, borrowed for the call; null otherwise.
inline const Matrix* get_matrix(ErlNifEnv* env, ERL_NIF_TERM term) {
  void* res = nullptr;
  if (!enif_get_resource(env, term, resource_type, &res)) return nullptr;
  return static_cast<const Matrix*>(res);
}

}  // namespace kelvastrom
