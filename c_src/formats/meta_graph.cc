#include "formats/meta_graph.h"

#include <map>
#include <new>

namespace kelvastrom {
namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Field numbers, from tensorflow/core/protobuf/meta_graph.proto and
// tensorflow/core/framework/tensor_shape.proto.
constexpr uint32_t kSavedModelMetaGraphs = 2;
constexpr uint32_t kMetaGraphInfo = 1, kMetaGraphSaverDef = 3, kMetaGraphCollectionDef = 4,
                   kMetaGraphSignatureDef = 5;
constexpr uint32_t kSaverRestoreOpName = 3;
constexpr uint32_t kCollectionNodeList = 1, kNodeListValue = 1;
constexpr uint32_t kMetaInfoTags = 4;
constexpr uint32_t kSignatureInputs = 1, kSignatureOutputs = 2, kSignatureMethodName = 3;
constexpr uint32_t kTensorInfoName = 1, kTensorInfoDtype = 2, kTensorInfoShape = 3,
                   kTensorInfoCooSparse = 4, kTensorInfoComposite = 5;
constexpr uint32_t kShapeDim = 2, kShapeUnknownRank = 3;
constexpr uint32_t kDimSize = 1;
constexpr uint32_t kMapKey = 1, kMapValue = 2;

// One message's bytes. Every read checks the bounds; a failed read leaves
// the reader unusable, and the message is malformed.
class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  bool done() const { return p_ == end_; }

  bool varint(uint64_t* value) {
    uint64_t v = 0;
    for (unsigned shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t byte = *p_++;
      v |= static_cast<uint64_t>(byte & 0x7f) << (shift < 64 ? shift : 63);
      if (!(byte & 0x80)) {
        *value = v;
        return true;
      }
    }
    return false;  // more than ten bytes
  }

  // The next field's number and wire type; false at a malformed tag.
  bool tag(uint32_t* field, uint32_t* wire_type) {
    uint64_t t;
    if (!varint(&t) || t > UINT32_MAX || (t >> 3) == 0) return false;
    *field = static_cast<uint32_t>(t >> 3);
    *wire_type = static_cast<uint32_t>(t & 7);
    return true;
  }

  bool bytes(Reader* inner) {
    uint64_t len;
    if (!varint(&len) || len > static_cast<uint64_t>(end_ - p_)) return false;
    *inner = Reader(p_, p_ + len);
    p_ += len;
    return true;
  }

  bool string(std::string* s) {
    Reader inner(nullptr, nullptr);
    if (!bytes(&inner)) return false;
    s->assign(reinterpret_cast<const char*>(inner.p_), inner.end_ - inner.p_);
    return true;
  }

  // Steps over a field this reader does not look at (groups, deprecated and
  // unused by TensorFlow's messages, count as malformed).
  bool skip(uint32_t wire_type) {
    uint64_t ignored;
    Reader inner(nullptr, nullptr);
    switch (wire_type) {
      case kVarint:
        return varint(&ignored);
      case kFixed64:
        return advance(8);
      case kLengthDelimited:
        return bytes(&inner);
      case kFixed32:
        return advance(4);
      default:
        return false;
    }
  }

 private:
  bool advance(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// Reads every field of one message, handing those `on_field` wants to it.
// `on_field(field, wire_type, reader)` returns 1 when it read the field, 0
// when the field is to be skipped, -1 when it was malformed. As protobuf
// does, a known field number with an unexpected wire type is an unknown
// field.
template <typename F>
bool each_field(Reader r, F on_field) {
  while (!r.done()) {
    uint32_t field, wire_type;
    if (!r.tag(&field, &wire_type)) return false;
    const int taken = on_field(field, wire_type, r);
    if (taken < 0) return false;
    if (taken == 0 && !r.skip(wire_type)) return false;
  }
  return true;
}

bool read_dim(Reader r, std::vector<int64_t>* dims) {
  int64_t size = 0;
  if (!each_field(r, [&](uint32_t field, uint32_t wt, Reader& in) {
        if (field != kDimSize || wt != kVarint) return 0;
        uint64_t v;
        if (!in.varint(&v)) return -1;
        size = static_cast<int64_t>(v);
        return 1;
      }))
    return false;
  dims->push_back(size);
  return true;
}

bool read_shape(Reader r, SignatureTensor* t) {
  return each_field(r, [&](uint32_t field, uint32_t wt, Reader& in) {
    if (field == kShapeDim && wt == kLengthDelimited) {
      Reader dim(nullptr, nullptr);
      return in.bytes(&dim) && read_dim(dim, &t->dims) ? 1 : -1;
    }
    if (field == kShapeUnknownRank && wt == kVarint) {
      uint64_t v;
      if (!in.varint(&v)) return -1;
      t->unknown_rank = v != 0;
      return 1;
    }
    return 0;
  });
}

bool read_tensor_info(Reader r, SignatureTensor* t) {
  return each_field(r, [&](uint32_t field, uint32_t wt, Reader& in) {
    if (wt == kLengthDelimited && field == kTensorInfoName) return in.string(&t->name) ? 1 : -1;
    if (wt == kLengthDelimited && field == kTensorInfoShape) {
      // A message field given twice is merged, as protobuf merges it.
      Reader shape(nullptr, nullptr);
      return in.bytes(&shape) && read_shape(shape, t) ? 1 : -1;
    }
    if (wt == kLengthDelimited &&
        (field == kTensorInfoCooSparse || field == kTensorInfoComposite)) {
      // The other members of the name's oneof: no single tensor name.
      t->name.clear();
      return 0;
    }
    if (wt == kVarint && field == kTensorInfoDtype) {
      uint64_t v;
      if (!in.varint(&v)) return -1;
      t->dtype = static_cast<int>(static_cast<int32_t>(v));
      return 1;
    }
    return 0;
  });
}

// A map<string, V> entry: key 1, value 2, either may be absent.
template <typename V, typename ReadValue>
bool read_map_entry(Reader r, std::map<std::string, V>* map, ReadValue read_value) {
  std::string key;
  V value{};
  if (!each_field(r, [&](uint32_t field, uint32_t wt, Reader& in) {
        if (wt != kLengthDelimited) return 0;
        if (field == kMapKey) return in.string(&key) ? 1 : -1;
        if (field == kMapValue) {
          Reader v(nullptr, nullptr);
          return in.bytes(&v) && read_value(v, &value) ? 1 : -1;
        }
        return 0;
      }))
    return false;
  (*map)[std::move(key)] = std::move(value);
  return true;
}

struct SignatureFields {
  std::string method_name;
  std::map<std::string, SignatureTensor> inputs, outputs;
};

bool read_signature(Reader r, SignatureFields* s) {
  return each_field(r, [&](uint32_t field, uint32_t wt, Reader& in) {
    if (wt != kLengthDelimited) return 0;
    if (field == kSignatureMethodName) return in.string(&s->method_name) ? 1 : -1;
    if (field == kSignatureInputs || field == kSignatureOutputs) {
      Reader entry(nullptr, nullptr);
      auto* map = field == kSignatureInputs ? &s->inputs : &s->outputs;
      return in.bytes(&entry) && read_map_entry(entry, map, read_tensor_info) ? 1 : -1;
    }
    return 0;
  });
}

template <typename V>
std::vector<std::pair<std::string, V>> sorted(std::map<std::string, V>* map) {
  std::vector<std::pair<std::string, V>> out;
  out.reserve(map->size());
  for (auto& entry : *map) out.emplace_back(entry.first, std::move(entry.second));
  return out;
}

}  // namespace

MetaGraphResult read_signatures(const uint8_t* data, size_t size, std::vector<Signature>* out) {
  try {
    std::map<std::string, SignatureFields> signatures;
    const bool ok =
        each_field(Reader(data, data + size), [&](uint32_t field, uint32_t wt, Reader& in) {
          if (field != kMetaGraphSignatureDef || wt != kLengthDelimited) return 0;
          Reader entry(nullptr, nullptr);
          return in.bytes(&entry) && read_map_entry(entry, &signatures, read_signature) ? 1 : -1;
        });
    if (!ok) return MetaGraphResult::malformed;
    out->clear();
    out->reserve(signatures.size());
    for (auto& [key, fields] : signatures) {
      Signature s;
      s.key = key;
      s.method_name = std::move(fields.method_name);
      s.inputs = sorted(&fields.inputs);
      s.outputs = sorted(&fields.outputs);
      out->push_back(std::move(s));
    }
    return MetaGraphResult::ok;
  } catch (const std::bad_alloc&) {
    return MetaGraphResult::no_memory;
  }
}

MetaGraphResult read_load_ops(const uint8_t* data, size_t size, LoadOps* out) {
  try {
    LoadOps ops;
    auto read_saver = [&](Reader saver) {
      return each_field(saver, [&](uint32_t field, uint32_t wt, Reader& in) {
        if (field != kSaverRestoreOpName || wt != kLengthDelimited) return 0;
        return in.string(&ops.restore_op) ? 1 : -1;
      });
    };
    // A collection entry: its key (1), then a CollectionDef (2) whose
    // node_list holds the names; kept only for the two init collections.
    auto read_collection = [&](Reader entry) {
      std::string key;
      std::vector<std::string> names;
      auto read_node_list = [&](Reader list) {
        return each_field(list, [&](uint32_t field, uint32_t wt, Reader& in) {
          if (field != kNodeListValue || wt != kLengthDelimited) return 0;
          names.emplace_back();
          return in.string(&names.back()) ? 1 : -1;
        });
      };
      auto read_collection_def = [&](Reader def) {
        return each_field(def, [&](uint32_t field, uint32_t wt, Reader& in) {
          if (field != kCollectionNodeList || wt != kLengthDelimited) return 0;
          Reader list(nullptr, nullptr);
          return in.bytes(&list) && read_node_list(list) ? 1 : -1;
        });
      };
      if (!each_field(entry, [&](uint32_t field, uint32_t wt, Reader& in) {
            if (wt != kLengthDelimited) return 0;
            if (field == kMapKey) return in.string(&key) ? 1 : -1;
            if (field != kMapValue) return 0;
            Reader def(nullptr, nullptr);
            return in.bytes(&def) && read_collection_def(def) ? 1 : -1;
          }))
        return false;
      if (key == "saved_model_main_op" || key == "legacy_init_op") {
        for (auto& name : names) ops.init_ops.push_back(std::move(name));
      }
      return true;
    };
    const bool ok =
        each_field(Reader(data, data + size), [&](uint32_t field, uint32_t wt, Reader& in) {
          if (wt != kLengthDelimited) return 0;
          Reader inner(nullptr, nullptr);
          if (field == kMetaGraphSaverDef) return in.bytes(&inner) && read_saver(inner) ? 1 : -1;
          if (field == kMetaGraphCollectionDef) {
            return in.bytes(&inner) && read_collection(inner) ? 1 : -1;
          }
          return 0;
        });
    if (!ok) return MetaGraphResult::malformed;
    *out = std::move(ops);
    return MetaGraphResult::ok;
  } catch (const std::bad_alloc&) {
    return MetaGraphResult::no_memory;
  }
}

MetaGraphResult read_tag_sets(const uint8_t* data, size_t size,
                              std::vector<std::vector<std::string>>* out) {
  try {
    std::vector<std::vector<std::string>> sets;
    auto read_info = [&](Reader info) {
      return each_field(info, [&](uint32_t field, uint32_t wt, Reader& in) {
        if (field != kMetaInfoTags || wt != kLengthDelimited) return 0;
        sets.back().emplace_back();
        return in.string(&sets.back().back()) ? 1 : -1;
      });
    };
    auto read_meta_graph = [&](Reader meta_graph) {
      return each_field(meta_graph, [&](uint32_t field, uint32_t wt, Reader& in) {
        if (field != kMetaGraphInfo || wt != kLengthDelimited) return 0;
        Reader info(nullptr, nullptr);
        return in.bytes(&info) && read_info(info) ? 1 : -1;
      });
    };
    const bool ok =
        each_field(Reader(data, data + size), [&](uint32_t field, uint32_t wt, Reader& in) {
          if (field != kSavedModelMetaGraphs || wt != kLengthDelimited) return 0;
          Reader meta_graph(nullptr, nullptr);
          sets.emplace_back();
          return in.bytes(&meta_graph) && read_meta_graph(meta_graph) ? 1 : -1;
        });
    if (!ok) return MetaGraphResult::malformed;
    *out = std::move(sets);
    return MetaGraphResult::ok;
  } catch (const std::bad_alloc&) {
    return MetaGraphResult::no_memory;
  }
}

}  // namespace kelvastrom
