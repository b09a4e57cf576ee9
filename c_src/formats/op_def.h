// Operation definitions and the calls checked against them. TensorFlow's
// eager C API takes whatever a call gives (an input too many, an empty list
// where the op indexes its first item, a count of outputs it then allocates)
// and some of it ends the process. So a call is checked against the op's
// registered definition (its OpDef, read here from TensorFlow's serialized
// OpList) before TensorFlow sees it. No VM or TensorFlow code in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvastrom {

// An input or output of an op (OpDef.ArgDef): one tensor of a fixed type or
// of the type a type attribute names, or a list of tensors, `number_attr`
// many of one type or one per type of a type-list attribute.
struct OpArg {
  std::string name;
  int type = 0;  // a fixed DataType, or 0
  std::string type_attr;
  std::string number_attr;
  std::string type_list_attr;
  bool is_list() const { return !number_attr.empty() || !type_list_attr.empty(); }
};

enum class AttrKind { string, int_, float_, bool_, type, shape, tensor, func, other };

// An attribute (OpDef.AttrDef), with what a check needs of its default and
// allowed values.
struct OpAttrDef {
  std::string name;
  AttrKind kind = AttrKind::other;
  bool is_list = false;
  bool has_default = false;
  int64_t default_int = 0;          // an int's default
  std::vector<int> default_types;   // a type's default (one) or a type list's
  size_t default_count = 0;         // items of a list's default
  bool has_minimum = false;
  int64_t minimum = 0;              // of an int's value, or a list's length
  std::vector<int> allowed_types;   // empty: any
  std::vector<std::string> allowed_strings;
};

struct OpDef {
  std::string name;
  std::vector<OpArg> inputs;
  std::vector<OpArg> outputs;
  std::vector<OpAttrDef> attrs;
  bool is_stateful = false;

  const OpAttrDef* attr(const std::string& attr_name) const;
};

enum class OpListResult { ok, malformed, no_memory };

// Every OpDef of a serialized OpList (what TF_GetAllOpList gives), in its
// order. Never throws.
OpListResult read_op_list(const uint8_t* data, size_t size, std::vector<OpDef>* out);

// ---- calls ------------------------------------------------------------------

// One input as the call gives it: a tensor, or a list of them, with their
// types (DataType values).
struct OpCallInput {
  bool is_list = false;
  std::vector<int> dtypes;
};

// One attribute as the call gives it, read by its definition's kind into
// the vector of that kind (one item for a single value).
struct OpCallAttr {
  const OpAttrDef* def = nullptr;
  size_t count = 0;  // the items given
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::vector<unsigned char> bools;
  std::vector<int> types;
  std::vector<std::string> strings;
  std::vector<std::vector<int64_t>> shapes;
  std::vector<int> ranks;  // of each shape; -1 for an unknown rank
  const void* tensor = nullptr;
};

struct OpCall {
  std::vector<OpCallInput> inputs;
  std::vector<OpCallAttr> attrs;
};

// The most outputs a call may return, and the most dimensions a shape may
// have (TensorFlow ends the process beyond 254).
constexpr size_t kMaxOpOutputs = 65536;
constexpr size_t kMaxShapeDims = 254;

// A type's name in refusals.
using TypeNamer = const char* (*)(int dtype);

// Checks the call against the op's definition: the number of inputs, which
// are lists and how long, their types against fixed types, type attributes
// shared between inputs and allowed types; attributes given once, each
// within its minimum and allowed values; the required ones given; the count
// of outputs. False with the reason in `reason`; true with the number of
// outputs in `outputs`.
bool check_op_call(const OpDef& def, const OpCall& call, TypeNamer type_name, std::string* reason,
                   size_t* outputs);

}  // namespace kelvastrom
