// The data types the library names: one row per type, read by everything
// that turns a type into a name, a name into a type, or counts its bytes.
// A plain table over TensorFlow's enum, so that it can be checked without a
// VM.
#pragma once

#include <tensorflow/c/tf_datatype.h>

#include <cstddef>

namespace kelvastrom {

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
};

constexpr DtypeRow kDtypes[] = {
    {TF_FLOAT, "float32", "tf_float", 4},
    {TF_DOUBLE, "float64", "tf_double", 8},
    {TF_INT32, "int32", "tf_int32", 4},
    {TF_UINT8, "uint8", "tf_uint8", 1},
    {TF_INT16, "int16", "tf_int16", 2},
    {TF_INT8, "int8", "tf_int8", 1},
    {TF_STRING, "string", "tf_string", 0},
    {TF_COMPLEX64, "complex64", "tf_complex64", 8},
    {TF_INT64, "int64", "tf_int64", 8},
    {TF_BOOL, "bool", "tf_bool", 1},
    {TF_QINT8, "qint8", "tf_qint8", 1},
    {TF_QUINT8, "quint8", "tf_quint8", 1},
    {TF_QINT32, "qint32", "tf_qint32", 4},
    {TF_BFLOAT16, "bfloat16", "tf_bfloat16", 2},
    {TF_QINT16, "qint16", "tf_qint16", 2},
    {TF_QUINT16, "quint16", "tf_quint16", 2},
    {TF_UINT16, "uint16", "tf_uint16", 2},
    {TF_COMPLEX128, "complex128", "tf_complex128", 16},
    {TF_HALF, "float16", "tf_half", 2},
    {TF_RESOURCE, "resource", "tf_resource", 0},
    {TF_VARIANT, "variant", "tf_variant", 0},
    {TF_UINT32, "uint32", nullptr, 4},
    {TF_UINT64, "uint64", nullptr, 8},
};
constexpr size_t kDtypeCount = sizeof(kDtypes) / sizeof(kDtypes[0]);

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
