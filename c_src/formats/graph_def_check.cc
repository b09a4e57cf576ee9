#include "formats/graph_def_check.h"

#include <cstring>

namespace kelvastrom {

namespace {

// Field numbers of the messages walked (tensorflow/core/framework/*.proto).
constexpr uint32_t kGraphNode = 1;             // GraphDef.node: NodeDef
constexpr uint32_t kGraphLibrary = 2;          // GraphDef.library: FunctionDefLibrary
constexpr uint32_t kLibraryFunction = 1;       // FunctionDefLibrary.function: FunctionDef
constexpr uint32_t kFunctionNodeDef = 3;       // FunctionDef.node_def: NodeDef
constexpr uint32_t kNodeOp = 2;                // NodeDef.op: string
constexpr uint32_t kNodeAttr = 5;              // NodeDef.attr: map<string, AttrValue>
constexpr uint32_t kEntryKey = 1;              // map entry key: string
constexpr uint32_t kEntryValue = 2;            // map entry value: AttrValue
constexpr uint32_t kAttrType = 6;              // AttrValue.type: DataType
constexpr uint32_t kAttrTensor = 8;            // AttrValue.tensor: TensorProto
constexpr uint32_t kTensorDtype = 1;           // TensorProto.dtype: DataType
constexpr uint32_t kSavedModelMetaGraphs = 2;  // SavedModel.meta_graphs: MetaGraphDef
constexpr uint32_t kMetaGraphGraphDef = 2;     // MetaGraphDef.graph_def: GraphDef

// The protobuf parser's own nesting limit.
constexpr int kMaxGroupDepth = 100;

// One field of a message: its number, wire type and value (the varint, or
// the bytes of a length-delimited field).
struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t varint = 0;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
};

// Reads the fields of one message in turn. next() is false at the end and
// on malformed bytes; malformed() tells the two apart.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool next(Field* f) {
    if (p_ == end_ || bad_) return false;
    uint64_t tag;
    if (!varint(&tag) || (tag >> 3) == 0 || (tag >> 3) > UINT32_MAX) return fail();
    f->number = static_cast<uint32_t>(tag >> 3);
    f->wire_type = static_cast<uint32_t>(tag & 7);
    if (!value(f->number, f->wire_type, f, 0)) return fail();
    return true;
  }
  bool malformed() const { return bad_; }

 private:
  bool fail() {
    bad_ = true;
    return false;
  }

  bool varint(uint64_t* out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t byte = *p_++;
      v |= uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) {
        *out = v;
        return true;
      }
    }
    return false;
  }

  bool skip(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  // The value of a field whose tag has been read; a group is skipped up to
  // its end tag.
  bool value(uint32_t number, uint32_t wire_type, Field* f, int depth) {
    f->bytes = nullptr;
    f->length = 0;
    switch (wire_type) {
      case 0:
        return varint(&f->varint);
      case 1:
        return skip(8);
      case 2: {
        uint64_t len;
        if (!varint(&len) || len > static_cast<uint64_t>(end_ - p_)) return false;
        f->bytes = p_;
        f->length = static_cast<size_t>(len);
        p_ += len;
        return true;
      }
      case 3: {
        if (depth >= kMaxGroupDepth) return false;
        for (;;) {
          uint64_t tag;
          if (!varint(&tag) || (tag >> 3) == 0 || (tag >> 3) > UINT32_MAX) return false;
          const uint32_t inner = static_cast<uint32_t>(tag >> 3);
          const uint32_t inner_type = static_cast<uint32_t>(tag & 7);
          if (inner_type == 4) return inner == number;
          Field ignored;
          if (!value(inner, inner_type, &ignored, depth + 1)) return false;
        }
      }
      case 5:
        return skip(4);
      default:  // 4 (an end tag without its group), 6, 7
        return false;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool bad_ = false;
};

bool equals(const Field& f, const char* text) {
  return f.wire_type == 2 && f.length == std::strlen(text) &&
         std::memcmp(f.bytes, text, f.length) == 0;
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
  Reader attr(value.bytes, value.length);
  Field f;
  while (attr.next(&f)) {
    if (!tensor_attr && f.number == kAttrType && f.wire_type == 0) types->see(f.varint);
    if (tensor_attr && f.number == kAttrTensor && f.wire_type == 2) {
      Reader tensor(f.bytes, f.length);
      Field t;
      bool dtype_given = false;
      while (tensor.next(&t)) {
        if (t.number == kTensorDtype && t.wire_type == 0) {
          types->see(t.varint);
          dtype_given = true;
        }
      }
      if (tensor.malformed()) return false;
      if (!dtype_given) types->see(0);
    }
  }
  return !attr.malformed();
}

// False if the NodeDef is a constant of mixed types, or malformed where it
// was read.
bool node_consistent(const Field& node) {
  ConstantTypes types;
  Reader fields(node.bytes, node.length);
  Field f;
  while (fields.next(&f)) {
    if (f.number == kNodeOp) {
      types.constant = types.constant || equals(f, "Const") || equals(f, "HostConst");
    } else if (f.number == kNodeAttr && f.wire_type == 2) {
      // A map entry: the key says which attribute its values are.
      bool dtype_key = false, value_key = false;
      Reader entry(f.bytes, f.length);
      Field e;
      while (entry.next(&e)) {
        if (e.number == kEntryKey) {
          dtype_key = dtype_key || equals(e, "dtype");
          value_key = value_key || equals(e, "value");
        }
      }
      if (entry.malformed()) return false;
      if (!dtype_key && !value_key) continue;
      Reader values(f.bytes, f.length);
      while (values.next(&e)) {
        if (e.number != kEntryValue || e.wire_type != 2) continue;
        if (dtype_key && !attr_types(e, false, &types)) return false;
        if (value_key && !attr_types(e, true, &types)) return false;
      }
    }
  }
  return !fields.malformed() && !(types.constant && types.mixed);
}

}  // namespace

bool graph_def_constants_consistent(const uint8_t* data, size_t size) {
  Reader graph(data, size);
  Field f;
  while (graph.next(&f)) {
    if (f.wire_type != 2) continue;
    if (f.number == kGraphNode && !node_consistent(f)) return false;
    if (f.number != kGraphLibrary) continue;
    Reader library(f.bytes, f.length);
    Field function;
    while (library.next(&function)) {
      if (function.number != kLibraryFunction || function.wire_type != 2) continue;
      Reader body(function.bytes, function.length);
      Field node;
      while (body.next(&node)) {
        if (node.number == kFunctionNodeDef && node.wire_type == 2 && !node_consistent(node)) {
          return false;
        }
      }
      if (body.malformed()) return false;
    }
    if (library.malformed()) return false;
  }
  return !graph.malformed();
}

bool saved_model_constants_consistent(const uint8_t* data, size_t size) {
  Reader saved_model(data, size);
  Field meta_graph;
  while (saved_model.next(&meta_graph)) {
    if (meta_graph.number != kSavedModelMetaGraphs || meta_graph.wire_type != 2) continue;
    Reader fields(meta_graph.bytes, meta_graph.length);
    Field f;
    while (fields.next(&f)) {
      if (f.number == kMetaGraphGraphDef && f.wire_type == 2 &&
          !graph_def_constants_consistent(f.bytes, f.length)) {
        return false;
      }
    }
    if (fields.malformed()) return false;
  }
  return !saved_model.malformed();
}

}  // namespace kelvastrom
