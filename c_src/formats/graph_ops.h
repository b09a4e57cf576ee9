// The operation types a serialized graph uses, read before TensorFlow
// imports it: TensorFlow's import names only the first op it has no
// definition for, and a SavedModel's load writes its failure to stderr.
// No VM or TensorFlow code in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvastrom {

enum class GraphOpsResult { ok, malformed, no_memory };

// The op of every node of the GraphDef in `data`, in its graph and in the
// functions of its library, less the names of those functions (a node may
// call one as its op): sorted, each once. Never throws.
GraphOpsResult read_graph_def_ops(const uint8_t* data, size_t size, std::vector<std::string>* ops);

// The same for the graph of each MetaGraphDef of a serialized SavedModel
// (saved_model.pb) whose tag set is `tags` (as sets: order and repeats
// aside), as TensorFlow's loader chooses it; no ops when none is.
GraphOpsResult read_saved_model_ops(const uint8_t* data, size_t size,
                                    const std::vector<std::string>& tags,
                                    std::vector<std::string>* ops);

}  // namespace kelvastrom
