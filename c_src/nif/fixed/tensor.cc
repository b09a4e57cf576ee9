// Tensor handles built from numbers, matrices and strings; the type query;
// two-dimensional tensors back to matrices.
// Numeric tensors from numbers and matrices, empty tensors of a shape,
// scalar string tensors, the type query and two-dimensional tensors back to
// matrices.

#include <tensorflow/c/tf_tstring.h>

#include <cfloat>
#include <climits>
#include <cmath>

#include "vm/atoms.h"
#include "vm/dtypes.h"
#include "vm/matrix.h"
#include "vm/numbers.h"
#include "vm/scheduling.h"
#include "vm/tensor_handle.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

// The shape a dims matrix describes. Its count is that of the fixed
// module's running product (each step truncated toward zero), which may
// exceed the product of the truncated dimensions (2.9 x 3.9 is 2 x 3 with a
// count of 7) but never falls below it.
//
// False for anything but a dims matrix whose dimensions are finite,
// non-negative and within the signed 32-bit range, and whose running count
// stays within that range. The byte length is not limited beyond that.
bool read_shape(const Matrix* m, Shape& shape) {
  if (m->nrows > 1) return false;
  // No row but columns: a dimension count without dimensions.
  if (m->nrows == 0 && m->ncols != 0) return false;
  if (m->ncols > static_cast<uint32_t>(kMaxDims)) return false;
  shape.ndims = static_cast<int>(m->ncols);
  int64_t count = 1;
  for (uint32_t j = 0; j < m->ncols; ++j) {
    const double x = m->data[j];
    // Also false for NaN.
    if (!(x >= 0.0 && x < 2147483648.0)) return false;
    shape.dims[j] = static_cast<int64_t>(x);
    const double product = static_cast<double>(count) * x;
    if (!(product < 2147483648.0)) return false;
    count = static_cast<int64_t>(product);
  }
  shape.count = static_cast<uint64_t>(count);
  return true;
}

// Truncation toward zero, for values whose truncation is a signed 32-bit
// integer (NaN is not).
inline bool to_int32(double x, int32_t* out) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return false;
  *out = static_cast<int32_t>(x);
  return true;
}

// {:ok, handle}, or the bad argument exception as it is.
ERL_NIF_TERM ok_handle(ErlNifEnv* env, ERL_NIF_TERM handle) {
  if (enif_is_exception(env, handle)) return handle;
  return make_ok(env, handle);
}

// Element k of the tensor is value k of the matrix, as `Elem`.
template <typename Elem>
bool convert_values(const double* values, int64_t count, Elem* out);

template <>
bool convert_values<double>(const double* values, int64_t count, double* out) {
  if (count) std::memcpy(out, values, static_cast<size_t>(count) * sizeof(double));
  return true;
}

template <>
bool convert_values<float>(const double* values, int64_t count, float* out) {
  for (int64_t k = 0; k < count; ++k) out[k] = to_float(values[k]);
  return true;
}

template <>
bool convert_values<int32_t>(const double* values, int64_t count, int32_t* out) {
  for (int64_t k = 0; k < count; ++k) {
    if (!to_int32(values[k], &out[k])) return false;
  }
  return true;
}

// The scalar's one number, read by the type's own reader.
template <typename Elem>
bool read_scalar(ErlNifEnv* env, ERL_NIF_TERM term, Elem* out);

template <>
bool read_scalar<double>(ErlNifEnv* env, ERL_NIF_TERM term, double* out) {
  return enif_get_double(env, term, out);
}

template <>
bool read_scalar<float>(ErlNifEnv* env, ERL_NIF_TERM term, float* out) {
  double d;
  if (!enif_get_double(env, term, &d)) return false;
  *out = to_float(d);
  return true;
}

template <>
bool read_scalar<int32_t>(ErlNifEnv* env, ERL_NIF_TERM term, int32_t* out) {
  int i;
  if (!enif_get_int(env, term, &i)) return false;
  *out = i;
  return true;
}

// The constructors: a scalar from a number, or a tensor of the dims matrix's
// shape whose elements are the values matrix's first values.
template <typename Elem>
ERL_NIF_TERM make_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], TF_DataType dtype) {
  if (enif_is_number(env, argv[0])) {
    Elem value;
    if (!read_scalar<Elem>(env, argv[0], &value)) return enif_make_badarg(env);
    TensorBuilder scalar;
    if (!scalar.alloc(dtype, nullptr, 0, sizeof(Elem), false)) return enif_make_badarg(env);
    std::memcpy(scalar.data(), &value, sizeof(Elem));
    return make_ok(env, scalar.make_term(env));
  }

  const Matrix* values = get_matrix(env, argv[0]);
  if (!values || argc < 2) return enif_make_badarg(env);
  const Matrix* dims = get_matrix(env, argv[1]);
  if (!dims) return enif_make_badarg(env);
  Shape shape;
  if (!read_shape(dims, shape)) return enif_make_badarg(env);
  if (uint64_t{values->nrows} * values->ncols < static_cast<uint64_t>(shape.count)) {
    return enif_make_badarg(env);
  }

  const size_t len = static_cast<size_t>(shape.count) * sizeof(Elem);
  TensorBuilder tensor;
  if (!tensor.alloc(dtype, shape.dims, shape.ndims, len, false)) return enif_make_badarg(env);
  if (!convert_values<Elem>(values->data, shape.count, static_cast<Elem*>(tensor.data()))) {
    return enif_make_badarg(env);
  }
  return make_ok(env, tensor.make_term(env));
}

// A zeroed tensor of the dims matrix's shape.
ERL_NIF_TERM allocate_tensor(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[],
                             TF_DataType dtype) {
  const Matrix* dims = get_matrix(env, argv[0]);
  if (!dims) return enif_make_badarg(env);
  Shape shape;
  if (!read_shape(dims, shape)) return enif_make_badarg(env);
  TensorBuilder tensor;
  if (!tensor.alloc(dtype, shape.dims, shape.ndims,
                    static_cast<size_t>(shape.count) * dtype_size(dtype))) {
    return enif_make_badarg(env);
  }
  return make_ok(env, tensor.make_term(env));
}

// Whether making a tensor from the values matrix `term` is long work: the
// values it may copy, at most all of the matrix's. Not for a number or
// anything else that is no matrix (a scalar is one value).
bool long_conversion(ErlNifEnv* env, ERL_NIF_TERM term) {
  const Matrix* values = get_matrix(env, term);
  return values && uint64_t{values->nrows} * values->ncols > normal_limit::kValues;
}

// Whether allocating a tensor of the shape the dims matrix `term` describes
// is long work (the block is cleared). A shape read_shape refuses may count
// as long: the call then refuses it on a dirty scheduler.
bool long_allocation(ErlNifEnv* env, ERL_NIF_TERM term, size_t elem_size) {
  const Matrix* dims = get_matrix(env, term);
  if (!dims || dims->nrows != 1) return false;
  double bytes = static_cast<double>(elem_size);
  for (uint32_t j = 0; j < dims->ncols && j <= static_cast<uint32_t>(kMaxDims); ++j) {
    bytes *= dims->data[j];
  }
  return bytes > static_cast<double>(normal_limit::kBytes);
}

}  // namespace

NATIVE(fixed, float64_tensor, 2, 0) {
  if (leave_normal_scheduler(long_conversion(env, argv[0]))) {
    return continue_dirty<float64_tensor>(env, "float64_tensor", argc, argv);
  }
  return make_tensor<double>(env, argc, argv, TF_DOUBLE);
}
NATIVE_ARITY(fixed, float64_tensor, 1, 0);

NATIVE(fixed, float32_tensor, 2, 0) {
  if (leave_normal_scheduler(long_conversion(env, argv[0]))) {
    return continue_dirty<float32_tensor>(env, "float32_tensor", argc, argv);
  }
  return make_tensor<float>(env, argc, argv, TF_FLOAT);
}
NATIVE_ARITY(fixed, float32_tensor, 1, 0);

NATIVE(fixed, int32_tensor, 2, 0) {
  if (leave_normal_scheduler(long_conversion(env, argv[0]))) {
    return continue_dirty<int32_tensor>(env, "int32_tensor", argc, argv);
  }
  return make_tensor<int32_t>(env, argc, argv, TF_INT32);
}
NATIVE_ARITY(fixed, int32_tensor, 1, 0);

NATIVE(fixed, float64_tensor_alloc, 1, 0) {
  if (leave_normal_scheduler(long_allocation(env, argv[0], sizeof(double)))) {
    return continue_dirty<float64_tensor_alloc>(env, "float64_tensor_alloc", argc, argv);
  }
  return allocate_tensor(env, argc, argv, TF_DOUBLE);
}

NATIVE(fixed, float32_tensor_alloc, 1, 0) {
  if (leave_normal_scheduler(long_allocation(env, argv[0], sizeof(float)))) {
    return continue_dirty<float32_tensor_alloc>(env, "float32_tensor_alloc", argc, argv);
  }
  return allocate_tensor(env, argc, argv, TF_FLOAT);
}

NATIVE(fixed, int32_tensor_alloc, 1, 0) {
  if (leave_normal_scheduler(long_allocation(env, argv[0], sizeof(int32_t)))) {
    return continue_dirty<int32_tensor_alloc>(env, "int32_tensor_alloc", argc, argv);
  }
  return allocate_tensor(env, argc, argv, TF_INT32);
}

// A scalar TF_STRING tensor holds one TF_TString; TensorFlow allocates it,
// and deleting the tensor frees both the string's own storage and the buffer.
NATIVE(fixed, string_tensor, 1, 0) {
  ErlNifBinary bin;
  if (!enif_is_binary(env, argv[0]) || !enif_inspect_binary(env, argv[0], &bin)) {
    return enif_make_badarg(env);
  }
  if (leave_normal_scheduler(bin.size > normal_limit::kBytes)) {
    return continue_dirty<string_tensor>(env, "string_tensor", argc, argv);
  }
  TF_Tensor* tensor = TF_AllocateTensor(TF_STRING, nullptr, 0, sizeof(TF_TString));
  if (!tensor) return enif_make_badarg(env);
  TensorPtr guard(tensor);
  auto* tstr = static_cast<TF_TString*>(TF_TensorData(tensor));
  if (!tstr) return enif_make_badarg(env);
  TF_StringInit(tstr);
  TF_StringCopy(tstr, reinterpret_cast<const char*>(bin.data), bin.size);
  return ok_handle(env, make_tensor_handle(env, guard.release()));
}

NATIVE(fixed, tensor_datatype, 1, 0) {
  TensorView tensor;
  if (!tensor.init(env, argv[0])) return enif_make_badarg(env);
  return make_ok(env, nifs_dtype_atom(tensor.dtype()));
}

namespace {

template <typename Elem>
void widen(const void* data, size_t count, double* out) {
  const Elem* in = static_cast<const Elem*>(data);
  for (size_t k = 0; k < count; ++k) out[k] = static_cast<double>(in[k]);
}

}  // namespace

NATIVE(fixed, tensor_to_matrix, 1, 0) {
  TensorView tensor;
  if (!tensor.init(env, argv[0])) return enif_make_badarg(env);
  const TF_DataType dtype = tensor.dtype();
  if (tensor.num_dims() != 2) return enif_make_badarg(env);
  const int64_t rows = tensor.dim(0);
  const int64_t cols = tensor.dim(1);
  if (rows < 0 || cols < 0 || rows > UINT32_MAX || cols > UINT32_MAX) return enif_make_badarg(env);
  if (leave_normal_scheduler(static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) >
                             normal_limit::kValues)) {
    return continue_dirty<tensor_to_matrix>(env, "tensor_to_matrix", argc, argv);
  }

  // The types a matrix holds exactly.
  if (dtype != TF_FLOAT && dtype != TF_INT32 && dtype != TF_DOUBLE) return enif_make_badarg(env);
  const size_t elem_size = dtype_size(dtype);
  // alloc_matrix refuses counts beyond 32 bits.
  ResourcePtr<Matrix> m =
      alloc_matrix(env, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
  if (!m) return enif_make_badarg(env);
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  if (count && tensor.byte_size() / elem_size < count) return enif_make_badarg(env);

  const void* data = tensor.data();
  switch (dtype) {
    case TF_FLOAT:
      widen<float>(data, count, m->data);
      break;
    case TF_INT32:
      widen<int32_t>(data, count, m->data);
      break;
    default:
      widen<double>(data, count, m->data);
      break;
  }
  return make_resource_term(env, m);
}

}  // namespace kelvastrom
