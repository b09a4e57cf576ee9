// Graphs for loading, listing and the first runs.
#include "graph_builder.h"

// No operations at all.
TEST_GRAPH(empty) { (void)g; }

// input (float) -> output, unchanged.
TEST_GRAPH(identity) {
  auto x = g.placeholder("input", TF_FLOAT);
  g.op("Identity", "output", {x});
}

// output = softmax(input x W + b) with W = [[1, 2, 3], [4, 5, 6]] and
// b = [0.5, -0.5, 0]: input [N, 2] float, output [N, 3] float.
TEST_GRAPH(softmax) {
  auto x = g.placeholder("input", TF_FLOAT);
  auto w = g.floats("W", {1, 2, 3, 4, 5, 6}, {2, 3});
  auto b = g.floats("b", {0.5f, -0.5f, 0.0f}, {3});
  auto xw = g.op("MatMul", "xW", {x, w});
  auto logits = g.op("Add", "logits", {xw, b});
  g.op("Softmax", "output", {logits});
}
