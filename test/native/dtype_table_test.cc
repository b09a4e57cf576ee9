// The names and sizes by which data types and status codes reach Elixir,
// checked against TensorFlow's own enums and element sizes.
#include "vm/dtype_table.h"

#include <gtest/gtest.h>
#include <tensorflow/c/tf_datatype.h>
#include <tensorflow/c/tf_status.h>

#include <set>
#include <string>

#include "vm/status_names.h"

using kelvastrom::dtype_row;
using kelvastrom::dtype_size;
using kelvastrom::kDtypes;
using kelvastrom::status_code_name;

// Cases are keyed by TensorFlow's enumerators, so each name is tied to the constant and not to a
// number copied by hand.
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
    // The std::string on the left makes this compare characters; two const char* would be compared
    // as addresses.
    EXPECT_EQ(std::string(status_code_name(c.code)), c.name) << "code " << c.code;
  }
}

TEST(StatusCodeName, OkAndOutsideTheTableAreUnlisted) {
  // TF_OK is 0 and TF_UNAUTHENTICATED is 16, so 17 and 18 lie just past the listed codes.
  // 0xFFFFFFFF is what -1 becomes as unsigned. The lookup must answer all of these with the
  // fallback name, so it cannot index by an unchecked code.
  for (unsigned code : {0u, unsigned{TF_OK}, 17u, 18u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(std::string(status_code_name(code)), "unlisted_code") << "code " << code;
  }
}

// Every type: both names and the element size, as TensorFlow's enum and
// TF_DataTypeSize have them.
TEST(DtypeTable, EveryType) {
  // TF_COMPLEX is an older name for the value of TF_COMPLEX64, so both cases expect the same row.
  const struct {
    TF_DataType type;
    const char* name;
    const char* nifs_name;  // null: unlisted
  } cases[] = {
      {TF_FLOAT, "float32", "tf_float"},
      {TF_DOUBLE, "float64", "tf_double"},
      {TF_INT32, "int32", "tf_int32"},
      {TF_UINT8, "uint8", "tf_uint8"},
      {TF_INT16, "int16", "tf_int16"},
      {TF_INT8, "int8", "tf_int8"},
      {TF_STRING, "string", "tf_string"},
      {TF_COMPLEX64, "complex64", "tf_complex64"},
      {TF_COMPLEX, "complex64", "tf_complex64"},
      {TF_INT64, "int64", "tf_int64"},
      {TF_BOOL, "bool", "tf_bool"},
      {TF_QINT8, "qint8", "tf_qint8"},
      {TF_QUINT8, "quint8", "tf_quint8"},
      {TF_QINT32, "qint32", "tf_qint32"},
      {TF_BFLOAT16, "bfloat16", "tf_bfloat16"},
      {TF_QINT16, "qint16", "tf_qint16"},
      {TF_QUINT16, "quint16", "tf_quint16"},
      {TF_UINT16, "uint16", "tf_uint16"},
      {TF_COMPLEX128, "complex128", "tf_complex128"},
      {TF_HALF, "float16", "tf_half"},
      {TF_RESOURCE, "resource", "tf_resource"},
      {TF_VARIANT, "variant", "tf_variant"},
      {TF_UINT32, "uint32", nullptr},
      {TF_UINT64, "uint64", nullptr},
  };
  for (const auto& c : cases) {
    const auto* row = dtype_row(c.type);
    // A fatal check, since the row is dereferenced below; the types after a missing one are then
    // not tried.
    ASSERT_NE(row, nullptr) << "type " << c.type;
    EXPECT_EQ(std::string(row->name), c.name) << "type " << c.type;
    if (c.nifs_name) {
      // Checked first because building a std::string from null is undefined.
      ASSERT_NE(row->nifs_name, nullptr) << "type " << c.type;
      EXPECT_EQ(std::string(row->nifs_name), c.nifs_name) << "type " << c.type;
    } else {
      // uint32 and uint64 must still have a row; just this second name is null.
      EXPECT_EQ(row->nifs_name, nullptr) << "type " << c.type;
    }
    // TF_DataTypeSize gives 0 for types of variable length such as TF_STRING, so a listed row can
    // have size 0.
    EXPECT_EQ(row->element_size, TF_DataTypeSize(c.type)) << "type " << c.type;
  }
}

// Walks the table itself, so a row that EveryType has no case for is covered too.
TEST(DtypeTable, NamesAreUnique) {
  std::set<std::string> names, nifs_names;
  std::set<int> types;
  for (const auto& row : kDtypes) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Null means no name, so several such rows are no duplicates.
    if (row.nifs_name) {
      EXPECT_TRUE(nifs_names.insert(row.nifs_name).second) << row.nifs_name;
    }
    // The two complex64 enumerators share one number and so may have one row between them; insert
    // reports false for a second.
    EXPECT_TRUE(types.insert(row.dtype).second) << row.name;
  }
}

TEST(DtypeTable, TypesWithoutARowHaveNoSize) {
  // 24 is the number right after TF_UINT64, the highest type in the cases of EveryType.
  for (int type : {0, 24, 25, 29, 100}) {
    EXPECT_EQ(dtype_row(static_cast<TF_DataType>(type)), nullptr) << "type " << type;
    // Size 0 alone does not mark an unlisted type, as strings have it too; the null row above
    // does.
    EXPECT_EQ(dtype_size(static_cast<TF_DataType>(type)), 0u) << "type " << type;
  }
}
