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

// Whether TensorFlow takes the dimensions as a shape: the running product
// of the dimensions stays within int64 at every step, as TensorShape
// checks it (by aborting the process), so {2^62, 3, 0} is refused although
// its product is 0. With `partial`, a negative dimension is unknown and
// ends the product (PartialTensorShape's rule); otherwise it is refused.
// The product, if wanted, goes to *count (0 after an unknown dimension).
bool dims_fit(const int64_t* dims, int ndims, bool partial = false, uint64_t* count = nullptr);

// A tuple of at most kMaxDims non-negative integers that dims_fit();
// false for anything else.
bool read_shape(ErlNifEnv* env, ERL_NIF_TERM term, Shape* shape);

// A shape as a tuple; negative dimensions (unknown) are nil. Dimensions
// past kMaxDims are left out.
ERL_NIF_TERM shape_tuple(ErlNifEnv* env, const int64_t* dims, int ndims);

}  // namespace kelvastrom
