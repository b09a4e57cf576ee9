/*
 * Walks the wire bytes of a GraphDef or SavedModel and collects two lists, the ops its nodes name
 * and the names of the functions its library defines. The second is subtracted from the first only
 * once the walk is over, because a node may call a function whose definition comes later in the
 * bytes. A false from a nested walk is passed up through the callers and ends as malformed. Both
 * entry points work on local lists and swap the result into the caller's vector last, so on
 * malformed or no_memory that vector keeps its old contents.
 */
#include "formats/graph_ops.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "formats/graph_def_fields.h"
#include "formats/protobuf_wire.h"

namespace kelvastrom {

namespace {

using wire::Field;
using wire::kLengthDelimited;
using wire::Reader;
using namespace graph_def_fields;

// Field numbers (tensorflow/core/framework/*.proto, core/protobuf/*.proto).
constexpr uint32_t kFunctionSignature = 1;     // FunctionDef.signature: OpDef
constexpr uint32_t kOpDefName = 1;             // OpDef.name: string

// A node's op; protobuf keeps the last of a field given twice. A node
// without one is TensorFlow's to refuse.
bool node_op(const Field& node, std::vector<std::string>* ops) {
  Field op;
  if (!wire::each_field(node.message(), [&](const Field& f) {
        if (f.is(kNodeOp, kLengthDelimited)) op = f;
        return true;
      })) {
    return false;
  }
  // Tested after the walk, so an empty last op hides an earlier one: "Add" then "" adds nothing,
  // while "Add" then "MatMul" adds only "MatMul".
  if (op.length) ops->push_back(op.text());
  return true;
}

bool function_ops(const Field& function, std::vector<std::string>* ops,
                  std::vector<std::string>* functions) {
  return wire::each_field(function.message(), [&](const Field& f) {
    if (f.is(kFunctionNodeDef, kLengthDelimited)) return node_op(f, ops);
    if (!f.is(kFunctionSignature, kLengthDelimited)) return true;
    // A signature or name given twice adds each name found, so each is later taken out of the ops.
    return wire::each_field(f.message(), [&](const Field& s) {
      if (s.is(kOpDefName, kLengthDelimited)) functions->push_back(s.text());
      return true;
    });
  });
}

bool graph_ops(const uint8_t* data, size_t size, std::vector<std::string>* ops,
               std::vector<std::string>* functions) {
  return wire::each_field(Reader(data, size), [&](const Field& f) {
    if (f.is(kGraphNode, kLengthDelimited)) return node_op(f, ops);
    if (!f.is(kGraphLibrary, kLengthDelimited)) return true;
    return wire::each_field(f.message(), [&](const Field& function) {
      return !function.is(kLibraryFunction, kLengthDelimited) ||
             function_ops(function, ops, functions);
    });
  });
}

void sort_unique(std::vector<std::string>* v) {
  std::sort(v->begin(), v->end());
  // std::unique drops only neighbouring equals, which is why the sort comes first.
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

// The ops less the functions, both sorted and unique.
void without_functions(std::vector<std::string>* ops, std::vector<std::string> functions) {
  sort_unique(ops);
  sort_unique(&functions);
  std::vector<std::string> kept;
  // Needs both ranges sorted: ops {Add, MatMul, f} less functions {f, g} leaves {Add, MatMul}.
  std::set_difference(ops->begin(), ops->end(), functions.begin(), functions.end(),
                      std::back_inserter(kept));
  ops->swap(kept);
}

}  // namespace

GraphOpsResult read_graph_def_ops(const uint8_t* data, size_t size, std::vector<std::string>* ops) {
  try {
    std::vector<std::string> found, functions;
    if (!graph_ops(data, size, &found, &functions)) return GraphOpsResult::malformed;
    without_functions(&found, std::move(functions));
    ops->swap(found);
    return GraphOpsResult::ok;
  } catch (const std::bad_alloc&) {
    return GraphOpsResult::no_memory;
  }
}

GraphOpsResult read_saved_model_ops(const uint8_t* data, size_t size,
                                    const std::vector<std::string>& tags,
                                    std::vector<std::string>* ops) {
  try {
    std::vector<std::string> wanted = tags;
    sort_unique(&wanted);
    std::vector<std::string> found, functions;
    const bool read = wire::each_field(Reader(data, size), [&](const Field& meta_graph) {
      if (!meta_graph.is(kSavedModelMetaGraphs, kLengthDelimited)) return true;
      std::vector<std::string> meta_tags;
      // Held back until the whole MetaGraphDef is read, since its tags may come after its graph.
      std::vector<Field> graphs;
      if (!wire::each_field(meta_graph.message(), [&](const Field& f) {
            if (f.is(kMetaGraphGraphDef, kLengthDelimited)) graphs.push_back(f);
            if (!f.is(kMetaGraphInfo, kLengthDelimited)) return true;
            return wire::each_field(f.message(), [&](const Field& info) {
              if (info.is(kMetaInfoTags, kLengthDelimited)) meta_tags.push_back(info.text());
              return true;
            });
          })) {
        return false;
      }
      sort_unique(&meta_tags);
      // Both sides are sorted and unique, so {serve, gpu, serve} matches {gpu, serve}; empty
      // `tags` match only a MetaGraphDef without tags. The graph of one that does not match is
      // never walked, so damage inside it goes unreported.
      if (meta_tags != wanted) return true;
      // A message field given twice is merged: every part counts.
      for (const Field& g : graphs) {
        if (!graph_ops(g.bytes, g.length, &found, &functions)) return false;
      }
      return true;
    });
    if (!read) return GraphOpsResult::malformed;
    without_functions(&found, std::move(functions));
    ops->swap(found);
    return GraphOpsResult::ok;
  } catch (const std::bad_alloc&) {
    return GraphOpsResult::no_memory;
  }
}

}  // namespace kelvastrom
