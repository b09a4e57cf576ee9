// Tensor handles. A handle is a resource object that holds either
//   - its values inline, in its own allocation (what the library allocates:
//     constructors, zeroed allocations, decoded images, numeric outputs), so
//     that the collector counts their size; these values are never written
//     once the handle exists, so they can be lent to TensorFlow as they are;
//   - or a tensor TensorFlow made (a string tensor, the tensor a run leaves
//     in an output handle), shared with every reader that still uses it.
// A lock per handle guards only which of the two it holds: a run may put a
// new tensor into a handle while other processes read the one before.
#pragma once

#include "vm/nif_util.h"
#include "vm/shape.h"

namespace kelvastrom {

KELVASTROM_API extern ErlNifResourceType* tensor_resource;  // "tensor"

// Opens (or takes over) the type; the load callback of Kelvastrom.NIFs calls
// it. False if the type cannot be had.
KELVASTROM_API bool open_tensor_type(ErlNifEnv* env);

// Keeps a tensor and its data alive however long it is held, also after the
// handle it came from was replaced or collected.
using TensorRef = std::shared_ptr<TF_Tensor>;

struct TensorHandle;

// Owns `tensor` from now on; null (the tensor deleted) if memory is short.
KELVASTROM_API TensorRef adopt_tensor(TF_Tensor* tensor);

// A new tensor handle whose data lives in the handle's own resource
// allocation (64-byte aligned), so the collector sees its size.
class KELVASTROM_API TensorBuilder {
 public:
  TensorBuilder() = default;
  ~TensorBuilder();
  TensorBuilder(const TensorBuilder&) = delete;
  TensorBuilder& operator=(const TensorBuilder&) = delete;

  // False if memory is short or the shape is unusable (negative dimensions,
  // a type without a fixed element size, fewer than `len` bytes for the
  // elements); `zeroed` clears the data.
  bool alloc(TF_DataType dtype, const int64_t* dims, int ndims, size_t len, bool zeroed = true);
  void* data();
  ERL_NIF_TERM make_term(ErlNifEnv* env);  // the handle; the builder is empty afterwards

 private:
  TensorHandle* handle_ = nullptr;
};

// A handle owning a tensor TensorFlow made (a run's output, a string tensor);
// numeric data is copied into the handle so the collector sees it. Bad
// argument if memory is short.
KELVASTROM_API ERL_NIF_TERM make_tensor_handle(ErlNifEnv* env, TF_Tensor* tensor);
// The handle's current tensor, or null if `term` is no tensor handle (or
// memory is short).
KELVASTROM_API TensorRef get_tensor(ErlNifEnv* env, ERL_NIF_TERM term);
// Puts `tensor` (owned from now on) in the handle in place of what it held;
// false (tensor deleted) if `term` is no tensor handle.
KELVASTROM_API bool replace_tensor(ErlNifEnv* env, ERL_NIF_TERM term, TF_Tensor* tensor);
// The same with a tensor the caller keeps reading too.
KELVASTROM_API bool replace_tensor(ErlNifEnv* env, ERL_NIF_TERM term, TensorRef tensor);
KELVASTROM_API bool is_tensor_handle(ErlNifEnv* env, ERL_NIF_TERM term);
// The handle's values as a binary: for inline values one that shares them
// (no copy; the binary keeps the handle alive), for a tensor TensorFlow
// made a copy. False if `term` is no tensor handle or its type has no fixed
// element size (strings). Throws std::bad_alloc if there is no room for the
// copy.
KELVASTROM_API bool tensor_data_binary(ErlNifEnv* env, ERL_NIF_TERM term, ERL_NIF_TERM* binary);

// What a handle holds, to be read without a TensorFlow tensor. Valid while
// the handle's term is (the inline values stay with the handle) or, for a
// tensor TensorFlow made, while `tensor` is held.
class KELVASTROM_API TensorView {
 public:
  // False if `term` is no tensor handle.
  bool init(ErlNifEnv* env, ERL_NIF_TERM term);
  TF_DataType dtype() const { return dtype_; }
  int num_dims() const { return ndims_; }
  int64_t dim(int i) const { return dims_ ? dims_[i] : TF_Dim(tensor_.get(), i); }
  const void* data() const { return data_; }
  size_t byte_size() const { return len_; }
  // The values are the handle's own (not a tensor TensorFlow made).
  bool inline_values() const { return !tensor_; }

 private:
  TF_DataType dtype_ = TF_FLOAT;
  int ndims_ = 0;
  const int64_t* dims_ = nullptr;
  const void* data_ = nullptr;
  size_t len_ = 0;
  TensorRef tensor_;
};

}  // namespace kelvastrom
