#include "formats/graph_def_check.h"

#include "formats/graph_def_fields.h"
#include "formats/protobuf_wire.h"

namespace kelvastrom {

namespace {

using wire::Field;
using wire::kLengthDelimited;
using wire::kVarint;
using wire::Reader;
using namespace graph_def_fields;

// Field numbers of the messages walked (tensorflow/core/framework/*.proto).
constexpr uint32_t kNodeName = 1;              // NodeDef.name: string (first of four)
constexpr uint32_t kNodeDevice = 4;            // NodeDef.device: string (after input, 3)
constexpr uint32_t kNodeAttr = 5;              // NodeDef.attr: map<string, AttrValue>
constexpr uint32_t kEntryKey = 1;              // map entry key: string
constexpr uint32_t kEntryValue = 2;            // map entry value: AttrValue
constexpr uint32_t kAttrType = 6;              // AttrValue.type: DataType
constexpr uint32_t kAttrTensor = 8;            // AttrValue.tensor: TensorProto
constexpr uint32_t kTensorDtype = 1;           // TensorProto.dtype: DataType

// Whether `f` is well-formed UTF-8 as protobuf checks its string fields:
// no overlong forms, no surrogates, nothing past U+10FFFF.
bool utf8(const Field& f) {
  const uint8_t* p = f.bytes;
  const uint8_t* const end = f.bytes + f.length;
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

// What a node's fields say about its type, every occurrence counted.
struct ConstantTypes {
  bool constant = false;  // some op field names Const or HostConst
  bool mixed = false;     // two different dtypes seen
  bool seen = false;
  uint64_t dtype = 0;

  void see(uint64_t d) {
    if (seen && d != dtype) mixed = true;
    seen = true;
    dtype = d;
  }
};

// The dtype fields of an AttrValue: `type`, or the tensor's `dtype`. A
// TensorProto without one is DT_INVALID (0) to the parser.
bool attr_types(const Field& value, bool tensor_attr, ConstantTypes* types) {
  return wire::each_field(value.message(), [&](const Field& f) {
    if (!tensor_attr && f.is(kAttrType, kVarint)) types->see(f.varint);
    if (!tensor_attr || !f.is(kAttrTensor, kLengthDelimited)) return true;
    bool dtype_given = false;
    const bool read = wire::each_field(f.message(), [&](const Field& t) {
      if (t.is(kTensorDtype, kVarint)) {
        types->see(t.varint);
        dtype_given = true;
      }
      return true;
    });
    if (!dtype_given) types->see(0);
    return read;
  });
}

// False if the NodeDef is a constant of mixed types, or malformed where it
// was read.
bool node_consistent(const Field& node) {
  ConstantTypes types;
  const bool read = wire::each_field(node.message(), [&](const Field& f) {
    // Protobuf refuses a string that is not UTF-8, but writes a line to
    // stderr first: refused here instead.
    if (f.number >= kNodeName && f.number <= kNodeDevice && f.wire_type == kLengthDelimited && !utf8(f)) {
      return false;
    }
    if (f.number == kNodeOp) {
      types.constant = types.constant || f.equals("Const") || f.equals("HostConst");
      return true;
    }
    if (!f.is(kNodeAttr, kLengthDelimited)) return true;
    // A map entry: the key says which attribute its values are.
    bool dtype_key = false, value_key = false;
    const bool keys_read = wire::each_field(f.message(), [&](const Field& e) {
      if (e.number == kEntryKey) {
        if (e.wire_type == kLengthDelimited && !utf8(e)) return false;
        dtype_key = dtype_key || e.equals("dtype");
        value_key = value_key || e.equals("value");
      }
      return true;
    });
    if (!keys_read) return false;
    if (!dtype_key && !value_key) return true;
    return wire::each_field(f.message(), [&](const Field& e) {
      if (!e.is(kEntryValue, kLengthDelimited)) return true;
      return (!dtype_key || attr_types(e, false, &types)) &&
             (!value_key || attr_types(e, true, &types));
    });
  });
  return read && !(types.constant && types.mixed);
}

}  // namespace

bool graph_def_constants_consistent(const uint8_t* data, size_t size) {
  return wire::each_field(Reader(data, size), [](const Field& f) {
    if (f.is(kGraphNode, kLengthDelimited)) return node_consistent(f);
    if (!f.is(kGraphLibrary, kLengthDelimited)) return true;
    return wire::each_field(f.message(), [](const Field& function) {
      if (!function.is(kLibraryFunction, kLengthDelimited)) return true;
      return wire::each_field(function.message(), [](const Field& node) {
        return !node.is(kFunctionNodeDef, kLengthDelimited) || node_consistent(node);
      });
    });
  });
}

bool saved_model_constants_consistent(const uint8_t* data, size_t size) {
  return wire::each_field(Reader(data, size), [](const Field& meta_graph) {
    if (!meta_graph.is(kSavedModelMetaGraphs, kLengthDelimited)) return true;
    return wire::each_field(meta_graph.message(), [](const Field& f) {
      return !f.is(kMetaGraphGraphDef, kLengthDelimited) ||
             graph_def_constants_consistent(f.bytes, f.length);
    });
  });
}

}  // namespace kelvastrom
