// The signatures of a serialized MetaGraphDef (TensorFlow's meta_graph.proto),
// read straight from the protobuf wire format.
//
// TensorFlow's C API hands a SavedModel's MetaGraphDef over only as bytes.
// The wheel's generated C++ classes are no way to read them: TensorFlow's C
// library archive ships no protobuf headers, and under the sanitizer and
// fuzzing builds Abseil and protobuf change their inline layouts, which no
// longer match the uninstrumented TensorFlow binaries. The little this
// library needs (signature_def: names, dtypes, shapes) is read here instead,
// skipping everything else, the graph included, without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvastrom {

// TensorInfo: a tensor of the graph a signature names, with what the
// signature promises about it. `name` is "op:index"; it is empty for sparse
// and composite tensors, which have no single tensor name.
struct SignatureTensor {
  std::string name;
  int dtype = 0;              // TF_DataType; 0 when the signature does not say
  bool unknown_rank = false;  // then `dims` is empty
  std::vector<int64_t> dims;  // -1 for a dimension of unknown size
};

// SignatureDef, keyed by its map key. Inputs and outputs are sorted by key.
struct Signature {
  std::string key;
  std::string method_name;
  std::vector<std::pair<std::string, SignatureTensor>> inputs;
  std::vector<std::pair<std::string, SignatureTensor>> outputs;
};

enum class MetaGraphResult { ok, malformed, no_memory };

// Every signature_def entry of the MetaGraphDef in `data`, sorted by key; as
// protobuf reads maps, a repeated key keeps its last entry. `malformed` when
// the bytes are no valid wire format for the fields read (truncated,
// overlong, a wrong wire type). Never throws.
MetaGraphResult read_signatures(const uint8_t* data, size_t size, std::vector<Signature>* out);

// What TensorFlow's session loader runs as it loads a MetaGraphDef: the
// saver's restore op (SaverDef.restore_op_name; empty when there is no
// saver) and the names the init op may have (the nodes of the
// "saved_model_main_op" and "legacy_init_op" collections; the loader's first
// choice, the "__saved_model_init_op" signature, is one of read_signatures').
// Names as written: "op", "op:index" or "^op".
struct LoadOps {
  std::string restore_op;
  std::vector<std::string> init_ops;
};
MetaGraphResult read_load_ops(const uint8_t* data, size_t size, LoadOps* out);

// The tag set of each MetaGraphDef in a serialized SavedModel (the contents
// of saved_model.pb), in file order: what a load may ask for.
MetaGraphResult read_tag_sets(const uint8_t* data, size_t size,
                              std::vector<std::vector<std::string>>* out);

}  // namespace kelvastrom
