// Placeholders that declare their shapes, for the checks of what a run
// feeds them.
#include "graph_builder.h"

namespace {

TF_Output shaped_placeholder(test_graphs::GraphBuilder& g, const char* name,
                             std::vector<int64_t> dims) {
  return g.op("Placeholder", name, {}, [&](TF_OperationDescription* d) {
    TF_SetAttrType(d, "dtype", TF_FLOAT);
    TF_SetAttrShape(d, "shape", dims.data(), static_cast<int>(dims.size()));
  });
}

}  // namespace

// "input" [?, 3] -> Identity "output" ([?, 3] by inference); "scalar" [];
// "any", a placeholder of unknown rank -> "any_output".
TEST_GRAPH(shaped) {
  g.op("Identity", "output", {shaped_placeholder(g, "input", {-1, 3})});
  g.op("Identity", "scalar_output", {shaped_placeholder(g, "scalar", {})});
  g.op("Identity", "any_output", {g.placeholder("any", TF_FLOAT)});
}
