// Graphs that read uint8 image tensors back out through run_session, which
// returns float rows: each takes a uint8 placeholder "input" of any shape and
// gives a float "output" of shape [1, N].
#include "graph_builder.h"

namespace {

// x as floats, flattened into one row [1, N] (N = number of elements).
TF_Output row_of_floats(test_graphs::GraphBuilder& g, TF_Output x, const char* name) {
  auto as_float = g.op("Cast", "as_float", {x},
                       [](TF_OperationDescription* d) { TF_SetAttrType(d, "DstT", TF_FLOAT); });
  auto one_row = g.constant<int32_t>("one_row", TF_INT32, {1, -1}, {2});
  return g.op("Reshape", name, {as_float, one_row});
}

}  // namespace

// output = [[sum of every byte of input]]: exact while the sum stays below
// 2^24.
TEST_GRAPH(uint8_sum) {
  auto x = g.placeholder("input", TF_UINT8);
  auto row = row_of_floats(g, x, "row");
  auto axis = g.constant<int32_t>("axis", TF_INT32, {1}, {1});
  g.op("Sum", "output", {row, axis},
       [](TF_OperationDescription* d) { TF_SetAttrBool(d, "keep_dims", 1); });
}

// output = every byte of input in memory order, as one row of floats.
TEST_GRAPH(uint8_bytes) {
  auto x = g.placeholder("input", TF_UINT8);
  row_of_floats(g, x, "output");
}

// output = the shape of input, one float per dimension, first dimension
// first.
TEST_GRAPH(uint8_shape) {
  auto x = g.placeholder("input", TF_UINT8);
  auto shape = g.op("Shape", "shape", {x});
  row_of_floats(g, shape, "output");
}
