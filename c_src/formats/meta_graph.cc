/*
 * Pulls signatures, load ops and tag sets out of serialized bytes by nested walks:
 * wire::each_field hands each field of a message to a callback, which keeps it, descends into it
 * with another walk, or returns true to pass over it. A false from an inner walk is returned
 * through the callbacks around it and comes out of the public functions as malformed. Those three
 * share no state. Each gathers into locals and touches the caller's output only once the whole
 * input has been walked, and turns std::bad_alloc into no_memory.
 */
#include "formats/meta_graph.h"

#include <map>
#include <new>

#include "formats/graph_def_fields.h"
#include "formats/protobuf_wire.h"

namespace kelvastrom {
namespace {

using wire::Field;
using wire::kLengthDelimited;
using wire::kVarint;
using wire::Reader;
using namespace graph_def_fields;

// Field numbers, from tensorflow/core/protobuf/meta_graph.proto and
// tensorflow/core/framework/tensor_shape.proto.
constexpr uint32_t kMetaGraphSaverDef = 3, kMetaGraphCollectionDef = 4, kMetaGraphSignatureDef = 5;
constexpr uint32_t kSaverRestoreOpName = 3;
constexpr uint32_t kCollectionNodeList = 1, kNodeListValue = 1;
constexpr uint32_t kSignatureInputs = 1, kSignatureOutputs = 2, kSignatureMethodName = 3;
constexpr uint32_t kTensorInfoName = 1, kTensorInfoDtype = 2, kTensorInfoShape = 3,
                   kTensorInfoCooSparse = 4, kTensorInfoComposite = 5;
constexpr uint32_t kShapeDim = 2, kShapeUnknownRank = 3;
constexpr uint32_t kDimSize = 1;
constexpr uint32_t kMapKey = 1, kMapValue = 2;

bool read_dim(const Field& dim, std::vector<int64_t>* dims) {
  // Stays 0 when the field is absent, since proto3 leaves zero values off the wire. An unknown
  // size of -1 arrives as the varint 2^64 - 1, which the cast turns back into -1.
  int64_t size = 0;
  if (!wire::each_field(dim.message(), [&](const Field& f) {
        if (f.is(kDimSize, kVarint)) size = static_cast<int64_t>(f.varint);
        return true;
      })) {
    return false;
  }
  // Pushed after the walk, not inside it, so that a dimension without a size still counts towards
  // the rank and one with its size given twice counts once.
  dims->push_back(size);
  return true;
}

// Appends to what `t` already holds, which is what merges a shape given in two pieces: dims [2]
// and then [3] end as [2, 3].
bool read_shape(const Field& shape, SignatureTensor* t) {
  return wire::each_field(shape.message(), [&](const Field& f) {
    if (f.is(kShapeDim, kLengthDelimited)) return read_dim(f, &t->dims);
    if (f.is(kShapeUnknownRank, kVarint)) t->unknown_rank = f.varint != 0;
    return true;
  });
}

bool read_tensor_info(const Field& info, SignatureTensor* t) {
  return wire::each_field(info.message(), [&](const Field& f) {
    if (f.is(kTensorInfoName, kLengthDelimited)) t->name = f.text();
    // A message field given twice is merged, as protobuf merges it.
    if (f.is(kTensorInfoShape, kLengthDelimited)) return read_shape(f, t);
    // The other members of the name's oneof: no single tensor name.
    if (f.is(kTensorInfoCooSparse, kLengthDelimited) ||
        f.is(kTensorInfoComposite, kLengthDelimited)) {
      // Wire order decides, as a oneof keeps its last member: a name read earlier is dropped here,
      // and one that comes later is stored again.
      t->name.clear();
    }
    // An enum travels as an int32 sign-extended to 64 bits, so the low 32 bits are the value: 2^64
    // - 1 becomes -1.
    if (f.is(kTensorInfoDtype, kVarint))
      t->dtype = static_cast<int>(static_cast<int32_t>(f.varint));
    return true;
  });
}

// A map<string, V> entry: key 1, value 2, either may be absent.
template <typename V, typename ReadValue>
bool read_map_entry(const Field& entry, std::map<std::string, V>* map, ReadValue read_value) {
  // Key and value may come in either order, so the entry is stored only after the walk; a failed
  // walk leaves the map as it was. An absent key files the value under the empty string.
  std::string key;
  // Fresh for each entry, so a repeated key replaces the earlier value whole, while a value field
  // repeated within one entry is read into the same object.
  V value{};
  if (!wire::each_field(entry.message(), [&](const Field& f) {
        if (f.is(kMapKey, kLengthDelimited)) key = f.text();
        if (f.is(kMapValue, kLengthDelimited)) return read_value(f, &value);
        return true;
      })) {
    return false;
  }
  (*map)[std::move(key)] = std::move(value);
  return true;
}

// A signature while it is being read. The maps settle repeated keys and keep the order that the
// final vectors need.
struct SignatureFields {
  std::string method_name;
  std::map<std::string, SignatureTensor> inputs, outputs;
};

// Serves as the read_value of the outer signature map and runs read_map_entry again for the two
// maps inside each signature.
bool read_signature(const Field& signature, SignatureFields* s) {
  return wire::each_field(signature.message(), [&](const Field& f) {
    if (f.is(kSignatureMethodName, kLengthDelimited)) s->method_name = f.text();
    if (f.is(kSignatureInputs, kLengthDelimited))
      return read_map_entry(f, &s->inputs, read_tensor_info);
    if (f.is(kSignatureOutputs, kLengthDelimited))
      return read_map_entry(f, &s->outputs, read_tensor_info);
    return true;
  });
}

// A std::map iterates in key order, so copying it out in sequence is the sort. Keys are const in
// the map and are copied; values are moved, so the map's values must not be read afterwards.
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
    const bool ok = wire::each_field(Reader(data, size), [&](const Field& f) {
      return !f.is(kMetaGraphSignatureDef, kLengthDelimited) ||
             read_map_entry(f, &signatures, read_signature);
    });
    if (!ok) return MetaGraphResult::malformed;
    // Cleared only now, so malformed input leaves the caller's vector as it was.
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
    auto read_saver = [&](const Field& saver) {
      return wire::each_field(saver.message(), [&](const Field& f) {
        if (f.is(kSaverRestoreOpName, kLengthDelimited)) ops.restore_op = f.text();
        return true;
      });
    };
    // A collection entry: its key, then a CollectionDef whose node_list
    // holds the names; kept only for the two init collections.
    auto read_collection = [&](const Field& entry) {
      std::string key;
      // Gathered whatever the collection is, because the key may follow the value on the wire; the
      // test on the key has to wait for the end of the entry.
      std::vector<std::string> names;
      auto read_node_list = [&](const Field& list) {
        return wire::each_field(list.message(), [&](const Field& f) {
          if (f.is(kNodeListValue, kLengthDelimited)) names.push_back(f.text());
          return true;
        });
      };
      auto read_collection_def = [&](const Field& def) {
        return wire::each_field(def.message(), [&](const Field& f) {
          return !f.is(kCollectionNodeList, kLengthDelimited) || read_node_list(f);
        });
      };
      if (!wire::each_field(entry.message(), [&](const Field& f) {
            if (f.is(kMapKey, kLengthDelimited)) key = f.text();
            return !f.is(kMapValue, kLengthDelimited) || read_collection_def(f);
          })) {
        return false;
      }
      // Names from both collections go into one list in file order, with duplicates kept.
      if (key == "saved_model_main_op" || key == "legacy_init_op") {
        for (auto& name : names) ops.init_ops.push_back(std::move(name));
      }
      return true;
    };
    const bool ok = wire::each_field(Reader(data, size), [&](const Field& f) {
      if (f.is(kMetaGraphSaverDef, kLengthDelimited)) return read_saver(f);
      if (f.is(kMetaGraphCollectionDef, kLengthDelimited)) return read_collection(f);
      return true;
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
    auto read_info = [&](const Field& info) {
      return wire::each_field(info.message(), [&](const Field& f) {
        if (f.is(kMetaInfoTags, kLengthDelimited)) sets.back().push_back(f.text());
        return true;
      });
    };
    const bool ok = wire::each_field(Reader(data, size), [&](const Field& meta_graph) {
      if (!meta_graph.is(kSavedModelMetaGraphs, kLengthDelimited)) return true;
      // Added before the graph's own fields are read, because read_info writes to sets.back(). A
      // graph without tags thus keeps an empty set, and set i belongs to graph i: tags "a", none,
      // "b" give {a}, {}, {b}.
      sets.emplace_back();
      return wire::each_field(meta_graph.message(), [&](const Field& f) {
        return !f.is(kMetaGraphInfo, kLengthDelimited) || read_info(f);
      });
    });
    if (!ok) return MetaGraphResult::malformed;
    *out = std::move(sets);
    return MetaGraphResult::ok;
  } catch (const std::bad_alloc&) {
    return MetaGraphResult::no_memory;
  }
}

}  // namespace kelvastrom
