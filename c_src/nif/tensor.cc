// Tensors as bytes, lists and structs.
#include "nif/tensor.h"

#include <tensorflow/c/tf_tstring.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vm/atoms.h"
#include "vm/dtypes.h"
#include "vm/matrix.h"
#include "vm/numbers.h"
#include "vm/scheduling.h"
#include "vm/shape.h"
#include "vm/tensor_handle.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

// Saturates rather than fails: a negative dimension or a product past 64 bits gives UINT64_MAX,
// which to_list_now refuses. A scalar has no dimensions, so the loop does not run and it counts as
// one element.
uint64_t element_count(const TensorView& view) {
  uint64_t count = 1;
  for (int i = 0; i < view.num_dims(); ++i) {
    const int64_t d = view.dim(i);
    if (d < 0 || __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) return UINT64_MAX;
  }
  return count;
}

// The terms a nested list of the view's shape takes: every element and every
// list cell, so also the empty lists of a {huge, 0} shape. UINT64_MAX past
// 64 bits.
uint64_t list_terms(const TensorView& view) {
  // Each round turns `level` into the number of terms at that depth and adds it to the total. For
  // shape {2, 3} that is 1, then 1 + 2 = 3, then 3 + 6 = 9. The multiplication and the addition
  // are checked separately, since either can be the first to pass 64 bits.
  uint64_t terms = 1, level = 1;
  for (int i = 0; i < view.num_dims(); ++i) {
    const int64_t d = view.dim(i);
    if (d < 0 || __builtin_mul_overflow(level, static_cast<uint64_t>(d), &level) ||
        __builtin_add_overflow(terms, level, &terms)) {
      return UINT64_MAX;
    }
  }
  return terms;
}

// No process heap holds more terms than this.
constexpr uint64_t kMaxListTerms = uint64_t{1} << 32;

// ---- elements as terms -------------------------------------------------------

float half_to_float(uint16_t h) {
  // Moves the sign from bit 15 to bit 31, where a 32-bit float keeps it.
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);  // infinity or NaN
  } else if (exp != 0) {
    // Half exponents are biased by 15 and float exponents by 127, hence the 112; the 10 mantissa
    // bits go to the top of the 23, hence the shift by 13. For 0x3c00 the exponent 15 becomes 127
    // and the result is 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    // A signed zero keeps its sign, so 0x8000 becomes -0.0.
    bits = sign;
  } else {  // subnormal: normalise
    // Every subnormal half is a normal float, so its leading one is shifted up to the implicit bit
    // 0x400 and the exponent lowered once per shift. For 0x0001 ten shifts take e from 113 to 103,
    // which is 2^(103-127) = 2^-24. The loop ends because a zero mantissa was dealt with above.
    int e = 113;
    while (!(mant & 0x400u)) {
      mant <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((mant & 0x3ffu) << 13);
  }
  float f;
  // Copying the bytes reinterprets them without breaking the aliasing rules, as a pointer cast
  // would.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

float bfloat16_to_float(uint16_t b) {
  // A bfloat16 is the upper half of a 32-bit float, so widening only appends zero bits: 0x3f80
  // becomes 0x3f800000, which is 1.0.
  const uint32_t bits = uint32_t{b} << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Reads element k of the data as a term. `floats` makes every value a float
// and refuses non-finite ones (failed is set); otherwise NaN and the
// infinities are atoms.
struct Converter {
  ErlNifEnv* env;
  const void* data;
  bool floats;
  // Once set it stays set. The walk does not stop at the failing element, so whoever starts a
  // conversion must look here before using the list.
  bool failed = false;

  // The finite test comes first because enif_make_double raises badarg for NaN and the infinities.
  // The nil returned on failure is only a filler for the list cell; to_list_now throws that list
  // away.
  ERL_NIF_TERM real(double v) {
    if (std::isfinite(v)) return enif_make_double(env, v);
    if (floats) {
      failed = true;
      return atoms.nil;
    }
    if (std::isnan(v)) return atoms.nan;
    return v > 0 ? atoms.infinity : atoms.neg_infinity;
  }
  // Reads through memcpy, so the data need not be aligned for T. k is not checked here:
  // to_list_now has already compared the whole shape with the byte size.
  template <typename T>
  T at(size_t k) const {
    T v;
    std::memcpy(&v, static_cast<const char*>(data) + k * sizeof(T), sizeof(T));
    return v;
  }
  // With `floats`, integers beyond 2^53 in magnitude may be rounded: 9007199254740993 comes out as
  // 9007199254740992.0.
  ERL_NIF_TERM signed_int(int64_t v) {
    return floats ? enif_make_double(env, static_cast<double>(v)) : enif_make_int64(env, v);
  }
  ERL_NIF_TERM unsigned_int(uint64_t v) {
    return floats ? enif_make_double(env, static_cast<double>(v)) : enif_make_uint64(env, v);
  }
};

// Builds the list for one dimension, where `base` is the flat index of its first element. Cells
// can only be put in front of a list, so both loops run from the last index to the first, and
// elements are converted in reverse order too. A dimension of 0 gives the empty list. Recursion
// goes no deeper than the number of dimensions.
template <typename Conv>
ERL_NIF_TERM nest(ErlNifEnv* env, const TensorView& view, const uint64_t* strides, int level,
                  uint64_t base, Conv& conv) {
  ERL_NIF_TERM list = enif_make_list(env, 0);
  const int64_t n = view.dim(level);
  if (level == view.num_dims() - 1) {
    for (int64_t i = n; i-- > 0;) list = enif_make_list_cell(env, conv(base + i), list);
  } else {
    for (int64_t i = n; i-- > 0;) {
      list = enif_make_list_cell(
          env, nest(env, view, strides, level + 1, base + i * strides[level], conv), list);
    }
  }
  return list;
}

// Works out the row-major strides and starts nest at the outermost dimension. For shape {2, 3, 4}
// the strides are 12, 4 and 1, so element [1][2][3] is read at 12 + 8 + 3 = 23.
template <typename Conv>
ERL_NIF_TERM nested(ErlNifEnv* env, const TensorView& view, Conv conv) {
  const int ndims = view.num_dims();
  // A scalar becomes a bare term, not a list. It must leave here, because strides[ndims - 1] would
  // otherwise be written before the array.
  if (ndims == 0) return conv(0);
  uint64_t strides[kMaxDims];
  strides[ndims - 1] = 1;
  for (int i = ndims - 1; i > 0; --i) strides[i - 1] = strides[i] * view.dim(i);
  return nest(env, view, strides, 0, 0, conv);
}

// The elements as terms, read as the type's row says (kDtypes' `elements`
// and `element_size`); nil for a type without such terms (not listable()).
ERL_NIF_TERM list_of(ErlNifEnv* env, const TensorView& view, Converter& c) {
  const DtypeRow* row = dtype_row(view.dtype());
  if (row == nullptr) return atoms.nil;
  switch (row->elements) {
    case Elements::real:
      if (row->element_size == sizeof(float)) {
        return nested(env, view, [&](size_t k) { return c.real(c.at<float>(k)); });
      }
      return nested(env, view, [&](size_t k) { return c.real(c.at<double>(k)); });
    case Elements::half:
      return nested(env, view, [&](size_t k) { return c.real(half_to_float(c.at<uint16_t>(k))); });
    case Elements::bfloat16:
      return nested(env, view,
                    [&](size_t k) { return c.real(bfloat16_to_float(c.at<uint16_t>(k))); });
    case Elements::signed_int:
      switch (row->element_size) {
        case 1:
          return nested(env, view, [&](size_t k) { return c.signed_int(c.at<int8_t>(k)); });
        case 2:
          return nested(env, view, [&](size_t k) { return c.signed_int(c.at<int16_t>(k)); });
        case 4:
          return nested(env, view, [&](size_t k) { return c.signed_int(c.at<int32_t>(k)); });
        default:
          return nested(env, view, [&](size_t k) { return c.signed_int(c.at<int64_t>(k)); });
      }
    case Elements::unsigned_int:
      switch (row->element_size) {
        case 1:
          return nested(env, view, [&](size_t k) { return c.unsigned_int(c.at<uint8_t>(k)); });
        case 2:
          return nested(env, view, [&](size_t k) { return c.unsigned_int(c.at<uint16_t>(k)); });
        case 4:
          return nested(env, view, [&](size_t k) { return c.unsigned_int(c.at<uint32_t>(k)); });
        default:
          return nested(env, view, [&](size_t k) { return c.unsigned_int(c.at<uint64_t>(k)); });
      }
    case Elements::boolean:
      return nested(env, view,
                    [&](size_t k) { return c.at<uint8_t>(k) ? atoms.true_ : atoms.false_; });
    case Elements::string:
      return nested(env, view, [&](size_t k) {
        const auto* s = static_cast<const TF_TString*>(view.data()) + k;
        return make_binary(env, TF_StringGetDataPointer(s), TF_StringGetSize(s));
      });
    case Elements::none:
      break;
  }
  return atoms.nil;
}

// The types list_of reads; with `floats`, only those that have numbers.
bool listable(TF_DataType dtype, bool floats) {
  const DtypeRow* row = dtype_row(dtype);
  if (row == nullptr) return false;
  switch (row->elements) {
    case Elements::none:
      return false;
    case Elements::boolean:
    case Elements::string:
      return !floats;
    default:
      return true;
  }
}

// Does its own checking from the raw arguments, as it runs either directly from tensor_to_list or
// later on a dirty scheduler. All checks come before the first read of the data.
ERL_NIF_TERM to_list_now(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  TensorView view;
  if (!view.init(env, argv[0])) return enif_make_badarg(env);
  // Any second argument other than this atom selects the plain conversion.
  const bool floats = enif_is_identical(argv[1], atoms.floats);
  const TF_DataType dtype = view.dtype();
  const uint64_t count = element_count(view);
  const size_t elem_size = dtype == TF_STRING ? sizeof(TF_TString) : dtype_size(dtype);
  if (!listable(dtype, floats)) {
    return make_error(env, enif_make_tuple2(env, atoms.unsupported_type, dtype_atom(dtype)));
  }
  uint64_t bytes;
  // The shape must fit in the data actually held: a float tensor of shape {2, 3} needs 6 * 4 = 24
  // bytes. The byte test cannot stop a shape such as {2^40, 0}, which needs none, so the number of
  // list terms is limited as well.
  if (count == UINT64_MAX || __builtin_mul_overflow(count, elem_size, &bytes) ||
      bytes > view.byte_size() || list_terms(view) > kMaxListTerms) {
    return enif_make_badarg(env);
  }
  Converter conv{env, view.data(), floats};
  ERL_NIF_TERM list = list_of(env, view, conv);
  if (conv.failed) return make_error(env, atoms.non_finite);
  return make_ok(env, list);
}

// The bytes of a binary, or of a flat list of binaries joined (the rows of
// several requests stacked into one tensor): false for anything else. Their
// total goes to *size, past SIZE_MAX as SIZE_MAX.
bool byte_parts(ErlNifEnv* env, ERL_NIF_TERM term, std::vector<ErlNifBinary>* parts, size_t* size) {
  // An ErlNifBinary only points at the term's bytes and is valid no longer than the current call.
  // The parts must therefore be used before returning and cannot be passed on to a dirty
  // continuation.
  ErlNifBinary bin;
  if (enif_inspect_binary(env, term, &bin)) {
    parts->push_back(bin);
    *size = bin.size;
    return true;
  }
  unsigned length;
  // Fails for improper lists too, so the loop below ends at a proper empty list.
  if (!enif_get_list_length(env, term, &length)) return false;
  parts->reserve(length);
  *size = 0;
  ERL_NIF_TERM head;
  while (enif_get_list_cell(env, term, &head, &term)) {
    if (!enif_inspect_binary(env, head, &bin)) return false;
    // The builtin stores the wrapped sum, so it is replaced at once. Later parts cannot bring the
    // total back down: adding to SIZE_MAX either overflows again or adds 0.
    if (__builtin_add_overflow(*size, bin.size, size)) *size = SIZE_MAX;
    parts->push_back(bin);
  }
  return true;
}

// The tensor of `parts` (their total `size` bytes) as argv[1] and argv[2]
// say: badarg unless the type has a size and the shape holds exactly
// those bytes.
ERL_NIF_TERM from_parts(ErlNifEnv* env, const std::vector<ErlNifBinary>& parts, size_t size,
                        const ERL_NIF_TERM argv[]) {
  TF_DataType dtype;
  Shape shape;
  if (!get_dtype(argv[1], &dtype) || !read_shape(env, argv[2], &shape)) return enif_make_badarg(env);
  const size_t elem_size = dtype_size(dtype);
  uint64_t bytes;
  // Types without a fixed element size have size 0 and are refused. The match is exact, with no
  // padding or surplus: float with shape {2, 3} takes 24 bytes and nothing else.
  if (elem_size == 0 || __builtin_mul_overflow(shape.count, elem_size, &bytes) || bytes != size) {
    return enif_make_badarg(env);
  }
  TensorBuilder builder;
  if (!builder.alloc(dtype, shape.dims, shape.ndims, size, false)) {
    return enif_make_badarg(env);
  }
  char* out = static_cast<char*>(builder.data());
  for (const ErlNifBinary& part : parts) {
    // An empty part may have a null pointer, which memcpy must not be given even for zero bytes.
    // The parts land in list order, so two 12-byte rows of a {2, 3} float tensor start at offsets
    // 0 and 12. Their sizes add up to `size`, so `out` ends exactly at the end of the buffer.
    if (part.size) std::memcpy(out, part.data, part.size);
    out += part.size;
  }
  return make_ok(env, tensor_struct(env, builder.make_term(env), dtype, shape.dims, shape.ndims));
}

// Inspects the argument afresh, since the parts tensor_from_binary may have collected do not
// outlive that call.
ERL_NIF_TERM from_binary_now(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  std::vector<ErlNifBinary> parts;
  size_t size;
  if (!byte_parts(env, argv[0], &parts, &size)) return enif_make_badarg(env);
  return from_parts(env, parts, size, argv);
}

// ---- elements from terms -----------------------------------------------------

// Writes element k from a term, false for a term the type does not take:
// floats take floats and integers of the signed 64-bit range (rounded as
// the matrix constructors round them: to double, then to the type),
// integer types integers in their range, bool true and false.
template <typename T>
bool put_real(ErlNifEnv* env, ERL_NIF_TERM term, void* data, size_t k) {
  double d;
  if (!get_number(env, term, &d)) return false;
  // T is float or double here, so the size tells them apart: 4 bytes go through to_float, while 8
  // keep the double as it is.
  const T v = sizeof(T) == sizeof(float) ? static_cast<T>(to_float(d)) : static_cast<T>(d);
  std::memcpy(static_cast<char*>(data) + k * sizeof(T), &v, sizeof(T));
  return true;
}

// The range is tested on the 64-bit value before narrowing, so the cast cannot change it: for
// int8_t, -128 is taken and 128 refused. Floats such as 1.0 are refused as well, because
// enif_get_int64 reads integers only.
template <typename T>
bool put_signed(ErlNifEnv* env, ERL_NIF_TERM term, void* data, size_t k) {
  ErlNifSInt64 i;
  if (!enif_get_int64(env, term, &i) || i < std::numeric_limits<T>::min() ||
      i > std::numeric_limits<T>::max()) {
    return false;
  }
  const T v = static_cast<T>(i);
  std::memcpy(static_cast<char*>(data) + k * sizeof(T), &v, sizeof(T));
  return true;
}

// Negative integers already fail in enif_get_uint64; the comparison then catches values too large
// for T, such as 256 for uint8_t.
template <typename T>
bool put_unsigned(ErlNifEnv* env, ERL_NIF_TERM term, void* data, size_t k) {
  ErlNifUInt64 u;
  if (!enif_get_uint64(env, term, &u) || u > std::numeric_limits<T>::max()) return false;
  const T v = static_cast<T>(u);
  std::memcpy(static_cast<char*>(data) + k * sizeof(T), &v, sizeof(T));
  return true;
}

// Only the two atoms are taken; the integers 1 and 0 are not. Each element fills one byte, the
// width list_of reads back.
bool put_bool(ErlNifEnv* /*env*/, ERL_NIF_TERM term, void* data, size_t k) {
  const bool t = enif_is_identical(term, atoms.true_);
  if (!t && !enif_is_identical(term, atoms.false_)) return false;
  static_cast<uint8_t*>(data)[k] = t ? 1 : 0;
  return true;
}

using PutElement = bool (*)(ErlNifEnv* env, ERL_NIF_TERM term, void* data, size_t k);

// The writer of each type a list of values can make, as its row says; null
// for the others.
PutElement element_writer(TF_DataType dtype) {
  const DtypeRow* row = dtype_row(dtype);
  if (row == nullptr) return nullptr;
  const size_t size = row->element_size;
  switch (row->elements) {
    case Elements::real:
      return size == sizeof(float) ? put_real<float> : put_real<double>;
    case Elements::signed_int:
      return size == 1 ? put_signed<int8_t>
             : size == 2 ? put_signed<int16_t>
             : size == 4 ? put_signed<int32_t>
                         : put_signed<int64_t>;
    case Elements::unsigned_int:
      return size == 1 ? put_unsigned<uint8_t>
             : size == 2 ? put_unsigned<uint16_t>
             : size == 4 ? put_unsigned<uint32_t>
                         : put_unsigned<uint64_t>;
    case Elements::boolean:
      return put_bool;
    default:
      return nullptr;
  }
}

ERL_NIF_TERM from_list_now(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  TF_DataType dtype;
  Shape shape;
  unsigned length;
  // The list is flat, so shape {2, 3} needs six values and a nested list of two rows is refused by
  // its length. This equality also keeps `k` inside the buffer in the loop below.
  if (!get_dtype(argv[1], &dtype) || !read_shape(env, argv[2], &shape) ||
      !enif_get_list_length(env, argv[0], &length) || length != shape.count) {
    return enif_make_badarg(env);
  }
  const PutElement put = element_writer(dtype);
  if (!put) return enif_make_badarg(env);
  TensorBuilder builder;
  if (!builder.alloc(dtype, shape.dims, shape.ndims, size_t{length} * dtype_size(dtype), false)) {
    return enif_make_badarg(env);
  }
  void* data = builder.data();
  ERL_NIF_TERM list = argv[0], head;
  for (size_t k = 0; enif_get_list_cell(env, list, &head, &list); ++k) {
    // Stops at the first refused value and reports that term itself. make_term has not run yet, so
    // the partly written tensor never becomes visible to Erlang.
    if (!put(env, head, data, k)) {
      return make_error(env, enif_make_tuple2(env, atoms.bad_value, head));
    }
  }
  return make_ok(env, tensor_struct(env, builder.make_term(env), dtype, shape.dims, shape.ndims));
}

// Returns the bare binary, not an {:ok, _} tuple as the other conversions do.
ERL_NIF_TERM to_binary_now(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  ERL_NIF_TERM bin;
  if (!tensor_data_binary(env, argv[0], &bin)) return enif_make_badarg(env);
  return bin;
}

ERL_NIF_TERM from_strings_now(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  Shape shape;
  unsigned length;
  if (!read_shape(env, argv[1], &shape) || !enif_get_list_length(env, argv[0], &length) ||
      length != shape.count) {
    return enif_make_badarg(env);
  }
  TensorPtr tensor(TF_AllocateTensor(TF_STRING, shape.dims, shape.ndims,
                                     size_t{length} * sizeof(TF_TString)));
  if (!tensor) return enif_make_badarg(env);
  auto* strings = static_cast<TF_TString*>(TF_TensorData(tensor.get()));
  // The allocated memory is not a set of valid strings yet, and TF_StringCopy needs an initialised
  // destination. All elements are initialised before any is filled, so leaving early at a bad list
  // element leaves none in an undefined state.
  for (unsigned k = 0; k < length; ++k) TF_StringInit(&strings[k]);
  ERL_NIF_TERM list = argv[0], head;
  for (unsigned k = 0; enif_get_list_cell(env, list, &head, &list); ++k) {
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, head, &bin)) return enif_make_badarg(env);
    TF_StringCopy(&strings[k], reinterpret_cast<const char*>(bin.data), bin.size);
  }
  // release() gives up ownership because the new handle takes the tensor over; keeping it in
  // `tensor` as well would free it twice.
  const ERL_NIF_TERM made = tensor_struct(env, tensor.release());
  // An exception term has to be returned as it is, not wrapped in an {:ok, _} tuple.
  if (enif_is_exception(env, made)) return made;
  return make_ok(env, made);
}

}  // namespace

ERL_NIF_TERM tensor_struct(ErlNifEnv* env, ERL_NIF_TERM handle, TF_DataType dtype,
                           const int64_t* dims, int ndims) {
  // Keys and values are paired by position, so a new field needs an entry in both arrays and a
  // higher count in the call below.
  const ERL_NIF_TERM keys[] = {atoms.struct_, atoms.ref, atoms.dtype, atoms.shape};
  const ERL_NIF_TERM values[] = {atoms.tensor_module, handle, dtype_atom(dtype),
                                 shape_tuple(env, dims, ndims)};
  ERL_NIF_TERM map;
  enif_make_map_from_arrays(env, const_cast<ERL_NIF_TERM*>(keys), const_cast<ERL_NIF_TERM*>(values), 4, &map);
  return map;
}

ERL_NIF_TERM tensor_struct(ErlNifEnv* env, TF_Tensor* tensor) {
  // The type and shape are read before make_tensor_handle, which takes the tensor over; it should
  // not be touched through this pointer afterwards.
  const TF_DataType dtype = TF_TensorType(tensor);
  int ndims = TF_NumDims(tensor);
  if (ndims > kMaxDims) ndims = kMaxDims;  // TensorFlow's own limit is lower
  int64_t dims[kMaxDims];
  for (int i = 0; i < ndims; ++i) dims[i] = TF_Dim(tensor, i);
  ERL_NIF_TERM handle = make_tensor_handle(env, tensor);
  if (enif_is_exception(env, handle)) return handle;
  return tensor_struct(env, handle, dtype, dims, ndims);
}

// Each function below runs where it arrives while its input is small, and
// continues on a dirty scheduler past the limits of scheduling.h.

NATIVE(runtime, tensor_from_binary, 3, 0) {
  // A long list of parts is not even read here, nor walked to its end.
  if (leave_normal_scheduler(list_longer_than(env, argv[0], normal_limit::kListValues))) {
    return continue_dirty<from_binary_now>(env, "tensor_from_binary", argc, argv);
  }
  std::vector<ErlNifBinary> parts;
  size_t size;
  if (!byte_parts(env, argv[0], &parts, &size)) return enif_make_badarg(env);
  if (leave_normal_scheduler(size > normal_limit::kBytes)) {
    return continue_dirty<from_binary_now>(env, "tensor_from_binary", argc, argv);
  }
  return from_parts(env, parts, size, argv);
}

// tensor_from_list(values, dtype, shape): a numeric or boolean tensor whose
// elements are the flat list's values in row-major order, {:ok, tensor} or
// {:error, {:bad_value, value}} for the first value the type does not take.
NATIVE(runtime, tensor_from_list, 3, 0) {
  if (leave_normal_scheduler(list_longer_than(env, argv[0], normal_limit::kListValues))) {
    return continue_dirty<from_list_now>(env, "tensor_from_list", argc, argv);
  }
  return from_list_now(env, argc, argv);
}

NATIVE(runtime, tensor_to_binary, 1, 0) {
  // Inline values are shared, not copied: no work however large.
  TensorView view;
  if (view.init(env, argv[0]) && !view.inline_values() &&
      leave_normal_scheduler(view.byte_size() > normal_limit::kBytes)) {
    return continue_dirty<to_binary_now>(env, "tensor_to_binary", argc, argv);
  }
  return to_binary_now(env, argc, argv);
}

NATIVE(runtime, tensor_to_list, 2, 0) {
  TensorView view;
  if (view.init(env, argv[0]) && leave_normal_scheduler(list_terms(view) > normal_limit::kListValues)) {
    return continue_dirty<to_list_now>(env, "tensor_to_list", argc, argv);
  }
  return to_list_now(env, argc, argv);
}

namespace {

// Whether copying the strings is long work: many of them, or many bytes.
bool long_strings(ErlNifEnv* env, ERL_NIF_TERM list) {
  if (list_longer_than(env, list, normal_limit::kListValues)) return true;
  uint64_t bytes = 0;
  ERL_NIF_TERM head;
  ErlNifBinary bin;
  while (enif_get_list_cell(env, list, &head, &list)) {
    if (enif_inspect_binary(env, head, &bin)) bytes += bin.size;
  }
  return bytes > normal_limit::kBytes;
}

}  // namespace

NATIVE(runtime, tensor_from_strings, 2, 0) {
  if (leave_normal_scheduler(long_strings(env, argv[0]))) {
    return continue_dirty<from_strings_now>(env, "tensor_from_strings", argc, argv);
  }
  return from_strings_now(env, argc, argv);
}

// tensor_struct(handle) -> %Kelvastrom.Tensor{} for a handle the fixed
// module's constructors made.
NATIVE(runtime, tensor_struct, 1, 0) {
  TensorView view;
  if (!view.init(env, argv[0])) return enif_make_badarg(env);
  int64_t dims[kMaxDims];
  const int ndims = view.num_dims() < kMaxDims ? view.num_dims() : kMaxDims;
  for (int i = 0; i < ndims; ++i) dims[i] = view.dim(i);
  return tensor_struct(env, argv[0], view.dtype(), dims, ndims);
}

}  // namespace kelvastrom
