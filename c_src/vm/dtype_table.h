// The data types the library names: one row per type, read by everything
// that turns a type into a name, a name into a type, counts its bytes, or
// turns its elements into terms and back. A plain table over TensorFlow's
// enum, so that it can be checked without a VM.
#pragma once

#include <tensorflow/c/tf_datatype.h>

#include <cstddef>

namespace kelvastrom {

// How a type's elements become terms (Kelvastrom.Tensor.to_list/1) and are
// made from them (new/2's lists), for element_size bytes each.
enum class Elements {
  none,          // neither
  real,          // IEEE binary32 or binary64: floats (NaN, infinities as atoms) both ways
  half,          // IEEE binary16: floats out only
  bfloat16,      // bfloat16: floats out only
  signed_int,    // two's complement: integers in range both ways
  unsigned_int,  // integers in range both ways
  boolean,       // one byte, 0 or 1: true and false both ways
  string,        // TF_TString: binaries out (in through tensor_from_strings)
};

// What Kelvastrom.Tensor does with the type.
enum class TensorApi {
  unnamed,  // only reads its name (a graph's outputs)
  named,    // names it among its types (Tensor.dtypes/0: its typespec, docs, Ops.cast's targets)
  bytes,    // named, and from_binary/3 and to_binary/1 take its bytes
};

struct DtypeRow {
  TF_DataType dtype;
  // Kelvastrom's name (Kelvastrom.Tensor's dtype atom).
  const char* name;
  // Kelvastrom.NIFs' name, the enumerator's in lower case; null for the
  // types its table never listed (TF_UINT32, TF_UINT64).
  const char* nifs_name;
  // Bytes per element; 0 for the types without a fixed size (strings,
  // resources, variants).
  size_t element_size;
  Elements elements;
  TensorApi api;
};

// The one table of types, for both languages: the Elixir side reads these
// rows when it compiles (Kelvastrom.NativeDeclarations.dtypes/0), one row
// to a line, in the order Kelvastrom.Tensor lists its types.
constexpr DtypeRow kDtypes[] = {
    {TF_FLOAT, "float32", "tf_float", 4, Elements::real, TensorApi::bytes},
    {TF_DOUBLE, "float64", "tf_double", 8, Elements::real, TensorApi::bytes},
    {TF_INT32, "int32", "tf_int32", 4, Elements::signed_int, TensorApi::bytes},
    {TF_BOOL, "bool", "tf_bool", 1, Elements::boolean, TensorApi::bytes},
    {TF_INT8, "int8", "tf_int8", 1, Elements::signed_int, TensorApi::bytes},
    {TF_INT16, "int16", "tf_int16", 2, Elements::signed_int, TensorApi::bytes},
    {TF_INT64, "int64", "tf_int64", 8, Elements::signed_int, TensorApi::bytes},
    {TF_UINT8, "uint8", "tf_uint8", 1, Elements::unsigned_int, TensorApi::bytes},
    {TF_UINT16, "uint16", "tf_uint16", 2, Elements::unsigned_int, TensorApi::bytes},
    {TF_UINT32, "uint32", nullptr, 4, Elements::unsigned_int, TensorApi::bytes},
    {TF_UINT64, "uint64", nullptr, 8, Elements::unsigned_int, TensorApi::bytes},
    {TF_HALF, "float16", "tf_half", 2, Elements::half, TensorApi::bytes},
    {TF_BFLOAT16, "bfloat16", "tf_bfloat16", 2, Elements::bfloat16, TensorApi::bytes},
    {TF_COMPLEX64, "complex64", "tf_complex64", 8, Elements::none, TensorApi::named},
    {TF_COMPLEX128, "complex128", "tf_complex128", 16, Elements::none, TensorApi::named},
    {TF_STRING, "string", "tf_string", 0, Elements::string, TensorApi::named},
    {TF_QINT8, "qint8", "tf_qint8", 1, Elements::none, TensorApi::unnamed},
    {TF_QUINT8, "quint8", "tf_quint8", 1, Elements::none, TensorApi::unnamed},
    {TF_QINT32, "qint32", "tf_qint32", 4, Elements::none, TensorApi::unnamed},
    {TF_QINT16, "qint16", "tf_qint16", 2, Elements::none, TensorApi::unnamed},
    {TF_QUINT16, "quint16", "tf_quint16", 2, Elements::none, TensorApi::unnamed},
    {TF_RESOURCE, "resource", "tf_resource", 0, Elements::none, TensorApi::unnamed},
    {TF_VARIANT, "variant", "tf_variant", 0, Elements::none, TensorApi::unnamed},
};
constexpr size_t kDtypeCount = sizeof(kDtypes) / sizeof(kDtypes[0]);

// Whether each row's element size is one its elements' reader and writer
// handle (nif/tensor.cc reads them by kind and size).
constexpr bool element_sizes_fit() {
  for (const DtypeRow& row : kDtypes) {
    const size_t n = row.element_size;
    switch (row.elements) {
      case Elements::real:
        if (n != 4 && n != 8) return false;
        break;
      case Elements::half:
      case Elements::bfloat16:
        if (n != 2) return false;
        break;
      case Elements::signed_int:
      case Elements::unsigned_int:
        if (n != 1 && n != 2 && n != 4 && n != 8) return false;
        break;
      case Elements::boolean:
        if (n != 1) return false;
        break;
      case Elements::string:
        if (n != 0) return false;
        break;
      case Elements::none:
        break;
    }
    if (row.api == TensorApi::bytes && n == 0) return false;
  }
  return true;
}
static_assert(element_sizes_fit(), "a row's element size does not fit its elements");

// The names for types without a row, or without a name of that kind.
constexpr const char* kUnknownDtypeName = "unknown";
constexpr const char* kUnlistedNifsName = "unlisted_datatype";

// The type's row; null for a type without one.
inline const DtypeRow* dtype_row(TF_DataType dtype) {
  for (const DtypeRow& row : kDtypes) {
    if (row.dtype == dtype) return &row;
  }
  return nullptr;
}

// Bytes per element; 0 for a type without a fixed size or without a row.
inline size_t dtype_size(TF_DataType dtype) {
  const DtypeRow* row = dtype_row(dtype);
  return row ? row->element_size : 0;
}

}  // namespace kelvastrom
