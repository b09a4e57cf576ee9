// Shapes: the most dimensions a tensor may have, and shapes read from terms
// and made into terms.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// TensorFlow's TensorShape refuses more dimensions than this by aborting
// the process.
constexpr int kMaxDims = 254;

struct Shape {
  int64_t dims[kMaxDims];
  int ndims = 0;
  uint64_t count = 1;  // the product of the dimensions
};

// A tuple of at most kMaxDims non-negative integers whose product
// fits 64 bits; false for anything else.
bool read_shape(ErlNifEnv* env, ERL_NIF_TERM term, Shape* shape);

// A shape as a tuple; negative dimensions (unknown) are nil. Dimensions
// past kMaxDims are left out.
ERL_NIF_TERM shape_tuple(ErlNifEnv* env, const int64_t* dims, int ndims);

}  // namespace kelvastrom
