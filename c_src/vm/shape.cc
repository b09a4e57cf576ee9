/*
 * Checks dimensions against TensorFlow's limits and converts shapes from and to tuples; a tuple
 * read in passes the same product check as a raw array.
 */
#include "vm/shape.h"

#include "vm/atoms.h"

namespace kelvastrom {

bool dims_fit(const int64_t* dims, int ndims, bool partial, uint64_t* count) {
  if (ndims < 0 || ndims > kMaxDims) return false;
  int64_t product = 1;
  for (int i = 0; i < ndims; ++i) {
    if (dims[i] < 0) {
      if (!partial) return false;
      product = -1;  // unknown from here on
      break;
    }
    // A leading zero holds the product at 0, so {0, 2^62, 3} passes.
    if (__builtin_mul_overflow(product, dims[i], &product)) return false;
  }
  if (count) *count = product < 0 ? 0 : static_cast<uint64_t>(product);
  return true;
}

bool read_shape(ErlNifEnv* env, ERL_NIF_TERM term, Shape* shape) {
  int arity;
  const ERL_NIF_TERM* elems;
  // The arity is tested before the loop writes, as dims has only kMaxDims entries.
  if (!enif_get_tuple(env, term, &arity, &elems) || arity > kMaxDims) return false;
  shape->ndims = arity;
  for (int i = 0; i < arity; ++i) {
    ErlNifSInt64 d;
    if (!enif_get_int64(env, elems[i], &d) || d < 0) return false;
    shape->dims[i] = d;
  }
  // An empty tuple passes with count 1.
  return dims_fit(shape->dims, arity, false, &shape->count);
}

ERL_NIF_TERM shape_tuple(ErlNifEnv* env, const int64_t* dims, int ndims) {
  ERL_NIF_TERM elems[kMaxDims];
  // Without this cap the loop could write past elems.
  if (ndims > kMaxDims) ndims = kMaxDims;
  for (int i = 0; i < ndims; ++i) {
    elems[i] = dims[i] < 0 ? atoms.nil : enif_make_int64(env, dims[i]);
  }
  return enif_make_tuple_from_array(env, elems, static_cast<unsigned>(ndims));
}

}  // namespace kelvastrom
