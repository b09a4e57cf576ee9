#include "vm/tensor_handle.h"

#include <atomic>
#include <mutex>
#include <new>

#include "vm/dtype_table.h"
#include "vm/shape.h"

namespace kelvastrom {

ErlNifResourceType* tensor_resource = nullptr;

// The resource object. With `tensor` null the values are inline: `dims` and
// `data` point into this same allocation, behind the record. `tensor`, once
// set, stands for the handle's value instead and may be replaced at any time;
// the inline fields never change after the handle is made. `replaced` spares
// readers of a handle that never held a tensor of TensorFlow's the lock.
struct TensorHandle {
  std::mutex lock;
  std::atomic<bool> replaced{false};
  TensorRef tensor;
  TF_DataType dtype = TF_FLOAT;
  int ndims = 0;
  const int64_t* dims = nullptr;
  void* data = nullptr;
  size_t len = 0;
};

namespace {

void tensor_destr(ErlNifEnv* /*env*/, void* obj) { static_cast<TensorHandle*>(obj)->~TensorHandle(); }

}  // namespace

bool open_tensor_type(ErlNifEnv* env) {
  return open_handle_type(env, "tensor", tensor_destr, true, &tensor_resource);
}

TensorRef adopt_tensor(TF_Tensor* tensor) {
  if (!tensor) return TensorRef();
  try {
    return TensorRef(tensor, TF_DeleteTensor);
  } catch (const std::bad_alloc&) {
    return TensorRef();  // the constructor deleted the tensor
  }
}

namespace {

TensorHandle* lookup(ErlNifEnv* env, ERL_NIF_TERM term) {
  void* res = nullptr;
  if (!enif_get_resource(env, term, tensor_resource, &res)) return nullptr;
  return static_cast<TensorHandle*>(res);
}

TensorRef current_tensor(TensorHandle* h) {
  if (!h->replaced.load(std::memory_order_acquire)) return TensorRef();
  std::lock_guard<std::mutex> guard(h->lock);
  return h->tensor;
}

// The deallocator of a tensor lent the inline values of a handle: the
// reference taken for it is what kept the values alive until now.
void release_handle(void* /*data*/, size_t /*len*/, void* handle) { enif_release_resource(handle); }

}  // namespace

TensorBuilder::~TensorBuilder() {
  if (handle_) enif_release_resource(handle_);
}

bool TensorBuilder::alloc(TF_DataType dtype, const int64_t* dims, int ndims, size_t len, bool zeroed) {
  if (handle_) enif_release_resource(handle_);
  handle_ = nullptr;
  if (ndims < 0 || ndims > kMaxDims) return false;
  const size_t elem_size = dtype_size(dtype);
  if (elem_size == 0) return false;  // strings, resources, variants
  uint64_t count;
  if (!dims_fit(dims, ndims, false, &count)) return false;
  uint64_t needed;
  if (__builtin_mul_overflow(count, elem_size, &needed) || needed > len) return false;
  // The record, the dims, then the values.
  const size_t header = sizeof(TensorHandle) + sizeof(int64_t) * static_cast<size_t>(ndims);
  void* data = nullptr;
  void* res = alloc_resource_with_data(tensor_resource, header, len, &data);
  if (!res) return false;
  handle_ = new (res) TensorHandle();
  auto* dims_copy = reinterpret_cast<int64_t*>(handle_ + 1);
  if (ndims) std::memcpy(dims_copy, dims, sizeof(int64_t) * static_cast<size_t>(ndims));
  if (zeroed && len) std::memset(data, 0, len);
  handle_->dtype = dtype;
  handle_->ndims = ndims;
  handle_->dims = dims_copy;
  handle_->data = data;
  handle_->len = len;
  return true;
}

void* TensorBuilder::data() { return handle_ ? handle_->data : nullptr; }

ERL_NIF_TERM TensorBuilder::make_term(ErlNifEnv* env) {
  ERL_NIF_TERM term = enif_make_resource(env, handle_);
  enif_release_resource(handle_);
  handle_ = nullptr;
  return term;
}

ERL_NIF_TERM make_tensor_handle(ErlNifEnv* env, TF_Tensor* tensor) {
  TensorPtr owned(tensor);
  const TF_DataType dtype = TF_TensorType(tensor);
  const int ndims = TF_NumDims(tensor);
  const size_t len = TF_TensorByteSize(tensor);
  // Numeric values are copied into the handle, where the collector sees
  // them; strings and the like stay TensorFlow's.
  if (dtype_size(dtype) != 0 && ndims <= kMaxDims) {
    int64_t dims[kMaxDims];
    for (int i = 0; i < ndims; ++i) dims[i] = TF_Dim(tensor, i);
    TensorBuilder builder;
    if (builder.alloc(dtype, dims, ndims, len, false)) {
      if (len) std::memcpy(builder.data(), TF_TensorData(tensor), len);
      return builder.make_term(env);
    }
  }
  ResourcePtr<TensorHandle> res(
      new (enif_alloc_resource(tensor_resource, sizeof(TensorHandle))) TensorHandle());
  res->tensor = adopt_tensor(owned.release());
  // No memory: the exception barrier answers it, also where no bad
  // argument can be raised (the replies of the library's own threads).
  if (!res->tensor) throw std::bad_alloc();
  res->replaced.store(true, std::memory_order_relaxed);  // published with the term
  return make_resource_term(env, res);
}

TensorRef get_tensor(ErlNifEnv* env, ERL_NIF_TERM term) {
  TensorHandle* h = lookup(env, term);
  if (!h) return TensorRef();
  if (TensorRef current = current_tensor(h)) return current;
  // A tensor over the inline values, which stay where they are for as long
  // as TensorFlow holds it (an output may alias an input).
  enif_keep_resource(h);
  TF_Tensor* lent = TF_NewTensor(h->dtype, h->dims, h->ndims, h->data, h->len, release_handle, h);
  if (!lent) return TensorRef();  // the deallocator has released the handle
  return adopt_tensor(lent);
}

bool replace_tensor(ErlNifEnv* env, ERL_NIF_TERM term, TensorRef tensor) {
  TensorHandle* h = lookup(env, term);
  if (!h || !tensor) return false;
  {
    std::lock_guard<std::mutex> guard(h->lock);
    h->tensor.swap(tensor);
    h->replaced.store(true, std::memory_order_release);
  }
  return true;  // the tensor before is deleted here, outside the lock, if no reader holds it
}

bool replace_tensor(ErlNifEnv* env, ERL_NIF_TERM term, TF_Tensor* tensor) {
  if (!tensor) return false;
  TensorPtr owned(tensor);
  if (!lookup(env, term)) return false;
  return replace_tensor(env, term, adopt_tensor(owned.release()));
}

bool is_tensor_handle(ErlNifEnv* env, ERL_NIF_TERM term) { return lookup(env, term) != nullptr; }

bool tensor_data_binary(ErlNifEnv* env, ERL_NIF_TERM term, ERL_NIF_TERM* binary) {
  TensorHandle* h = lookup(env, term);
  if (!h) return false;
  TensorRef current = current_tensor(h);
  if (!current) {
    // Inline values never change once the handle exists.
    if (dtype_size(h->dtype) == 0) return false;
    *binary = enif_make_resource_binary(env, h, h->data, h->len);
    return true;
  }
  if (dtype_size(TF_TensorType(current.get())) == 0) return false;
  const size_t len = TF_TensorByteSize(current.get());
  // The VM's allocator ends the VM when it fails: a copy there is no room
  // for is the barrier's no-memory reply instead.
  if (!could_allocate(len)) throw std::bad_alloc();
  unsigned char* bytes = enif_make_new_binary(env, len, binary);
  if (len) std::memcpy(bytes, TF_TensorData(current.get()), len);
  return true;
}

bool TensorView::init(ErlNifEnv* env, ERL_NIF_TERM term) {
  TensorHandle* h = lookup(env, term);
  if (!h) return false;
  tensor_ = current_tensor(h);
  if (tensor_) {
    dtype_ = TF_TensorType(tensor_.get());
    ndims_ = TF_NumDims(tensor_.get());
    dims_ = nullptr;
    data_ = TF_TensorData(tensor_.get());
    len_ = TF_TensorByteSize(tensor_.get());
  } else {
    dtype_ = h->dtype;
    ndims_ = h->ndims;
    dims_ = h->dims;
    data_ = h->data;
    len_ = h->len;
  }
  return true;
}

}  // namespace kelvastrom
