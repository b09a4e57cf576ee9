// Graphs for the Elixir API's tests: reading a tensor's shape back through
// TensorFlow, and outputs that the API has to report as errors.
#include "graph_builder.h"

// input (any uint8 tensor) -> output, its shape as int32 [rank].
TEST_GRAPH(api_shape_u8) {
  auto x = g.placeholder("input", TF_UINT8);
  g.op("Shape", "output", {x},
       [](TF_OperationDescription* d) { TF_SetAttrType(d, "out_type", TF_INT32); });
}


// input (float) -> output = input < 0, a bool tensor.
TEST_GRAPH(api_negative) {
  auto x = g.placeholder("input", TF_FLOAT);
  auto zero = g.floats("zero", {0.0f}, {});
  g.op("Less", "output", {x, zero});
}


// input (int32) -> output = input * 2, int32.
TEST_GRAPH(api_double_int32) {
  auto x = g.placeholder("input", TF_INT32);
  auto two = g.constant<int32_t>("two", TF_INT32, {2}, {});
  g.op("Mul", "output", {x, two});
}
