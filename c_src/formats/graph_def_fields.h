// Field numbers of TensorFlow's graph messages that more than one reader
// here walks (tensorflow/core/framework/*.proto, core/protobuf/*.proto).
// Numbers only one reader needs stay beside it.
#pragma once

#include <cstdint>

namespace kelvastrom {
namespace graph_def_fields {

constexpr uint32_t kGraphNode = 1;             // GraphDef.node: NodeDef
constexpr uint32_t kGraphLibrary = 2;          // GraphDef.library: FunctionDefLibrary
constexpr uint32_t kLibraryFunction = 1;       // FunctionDefLibrary.function: FunctionDef
constexpr uint32_t kFunctionNodeDef = 3;       // FunctionDef.node_def: NodeDef
constexpr uint32_t kNodeOp = 2;                // NodeDef.op: string
constexpr uint32_t kSavedModelMetaGraphs = 2;  // SavedModel.meta_graphs: MetaGraphDef
constexpr uint32_t kMetaGraphInfo = 1;         // MetaGraphDef.meta_info_def: MetaInfoDef
constexpr uint32_t kMetaGraphGraphDef = 2;     // MetaGraphDef.graph_def: GraphDef
constexpr uint32_t kMetaInfoTags = 4;          // MetaInfoDef.tags: string

}  // namespace graph_def_fields
}  // namespace kelvastrom
