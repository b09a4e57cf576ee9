/*
 * Pins the names that status_code_name and datatype_name give to TensorFlow's numeric codes. For
 * each function, one test walks a table of code and name pairs, and another passes values that
 * must fall back to a fixed "unlisted" name. The tests share no state and can run in any order.
 */
#include "vm/atom_names.h"

#include <gtest/gtest.h>
#include <tensorflow/c/tf_datatype.h>
#include <tensorflow/c/tf_status.h>

#include <string>

using kelvastrom::datatype_name;
using kelvastrom::status_code_name;

TEST(StatusCodeName, EveryListedCode) {
  const struct {
    TF_Code code;
    const char* name;
  } cases[] = {
      {TF_CANCELLED, "cancelled"},
      {TF_UNKNOWN, "unknown"},
      {TF_INVALID_ARGUMENT, "invalid_argument"},
      {TF_DEADLINE_EXCEEDED, "deadline_exceeded"},
      {TF_NOT_FOUND, "not_found"},
      {TF_ALREADY_EXISTS, "already_exists"},
      {TF_PERMISSION_DENIED, "permission_denied"},
      {TF_RESOURCE_EXHAUSTED, "resource_exhausted"},
      {TF_FAILED_PRECONDITION, "failed_precondition"},
      {TF_ABORTED, "aborted"},
      {TF_OUT_OF_RANGE, "out_of_range"},
      {TF_UNIMPLEMENTED, "unimplemented"},
      {TF_INTERNAL, "internal"},
      {TF_UNAVAILABLE, "unavailable"},
      {TF_DATA_LOSS, "data_loss"},
      {TF_UNAUTHENTICATED, "unauthenticated"},
  };
  for (const auto& c : cases) {
    // Wrapping the result in std::string compares the text, not pointers.
    EXPECT_EQ(std::string(status_code_name(c.code)), c.name) << "code " << c.code;
  }
}

TEST(StatusCodeName, OkAndOutsideTheTableAreUnlisted) {
  // TF_OK is 0, so success has no name of its own here. 17 is the first value after
  // TF_UNAUTHENTICATED, which is 16.
  for (unsigned code : {0u, unsigned{TF_OK}, 17u, 18u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(std::string(status_code_name(code)), "unlisted_code") << "code " << code;
  }
}

// TF_COMPLEX and TF_COMPLEX64 are two constants for the same value, 8, so both rows expect one
// name.
TEST(DatatypeName, EveryListedType) {
  const struct {
    TF_DataType type;
    const char* name;
  } cases[] = {
      {TF_FLOAT, "tf_float"},         {TF_DOUBLE, "tf_double"},   {TF_INT32, "tf_int32"},
      {TF_UINT8, "tf_uint8"},         {TF_INT16, "tf_int16"},     {TF_INT8, "tf_int8"},
      {TF_STRING, "tf_string"},       {TF_COMPLEX64, "tf_complex64"},
      {TF_COMPLEX, "tf_complex64"},   {TF_INT64, "tf_int64"},     {TF_BOOL, "tf_bool"},
      {TF_QINT8, "tf_qint8"},         {TF_QUINT8, "tf_quint8"},   {TF_QINT32, "tf_qint32"},
      {TF_BFLOAT16, "tf_bfloat16"},   {TF_QINT16, "tf_qint16"},   {TF_QUINT16, "tf_quint16"},
      {TF_UINT16, "tf_uint16"},       {TF_COMPLEX128, "tf_complex128"},
      {TF_HALF, "tf_half"},           {TF_RESOURCE, "tf_resource"},
      {TF_VARIANT, "tf_variant"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(datatype_name(c.type)), c.name) << "type " << c.type;
  }
}

// TF_UINT32 and TF_UINT64 are 22 and 23, given both by constant and by number. 0xFFFFFFFF would be
// -1 as a signed int, so it would slip past a signed check of the upper bound alone.
TEST(DatatypeName, ZeroUint32Uint64AndBeyondAreUnlisted) {
  for (unsigned type : {0u, unsigned{TF_UINT32}, unsigned{TF_UINT64}, 22u, 23u, 24u, 100u,
                        0xFFFFFFFFu}) {
    EXPECT_EQ(std::string(datatype_name(type)), "unlisted_datatype") << "type " << type;
  }
}
