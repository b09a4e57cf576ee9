// Graphs large enough to be long work for the library: to list, to import,
// to delete.
#include "graph_builder.h"

// input (float) -> 2,000 Identity operations -> output, unchanged: about
// 80 KB, and milliseconds to import and to delete.
TEST_GRAPH(identity_chain) {
  TF_Output y = g.placeholder("input", TF_FLOAT);
  for (int i = 0; i < 2000; ++i) y = g.op("Identity", ("step_" + std::to_string(i)).c_str(), {y});
  g.op("Identity", "output", {y});
}
