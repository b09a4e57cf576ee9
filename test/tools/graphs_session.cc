// Graphs for tensors and session runs: known weights, every fetched type
// and shape the run reads, values without a float term, strings, and a
// dense network of realistic size.
#include "graph_builder.h"

namespace {

void identity_of(test_graphs::GraphBuilder& g, TF_DataType dtype) {
  auto x = g.placeholder("input", dtype);
  g.op("Identity", "output", {x});
}

void cast_to(test_graphs::GraphBuilder& g, TF_DataType dtype) {
  auto x = g.placeholder("input", TF_FLOAT);
  g.op("Cast", "output", {x},
       [dtype](TF_OperationDescription* d) { TF_SetAttrType(d, "DstT", dtype); });
}

// Fixed pseudo-random weights in [-scale, scale).
std::vector<float> weights(size_t n, uint32_t seed, float scale) {
  std::vector<float> w(n);
  uint32_t s = seed;
  for (float& v : w) {
    s = s * 1664525u + 1013904223u;
    v = scale * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return w;
}

}  // namespace

// output = input x W + b with W = [[1, -2, 0.5], [3, 0.25, -1]] and
// b = [0.5, -0.5, 2]: input [N, 2] float, output [N, 3] float.
TEST_GRAPH(dense) {
  auto x = g.placeholder("input", TF_FLOAT);
  auto w = g.floats("W", {1, -2, 0.5f, 3, 0.25f, -1}, {2, 3});
  auto b = g.floats("b", {0.5f, -0.5f, 2}, {3});
  auto xw = g.op("MatMul", "xW", {x, w});
  g.op("Add", "output", {xw, b});
}

// input -> output unchanged, for each type a tensor can be made of.
TEST_GRAPH(identity_double) { identity_of(g, TF_DOUBLE); }
TEST_GRAPH(identity_int32) { identity_of(g, TF_INT32); }
TEST_GRAPH(identity_string) { identity_of(g, TF_STRING); }

// Float input cast to the types a run reads by their own type, and to one
// it does not read (bool).
TEST_GRAPH(to_uint8) { cast_to(g, TF_UINT8); }
TEST_GRAPH(to_int64) { cast_to(g, TF_INT64); }
TEST_GRAPH(to_bool) { cast_to(g, TF_BOOL); }

// The column of each row's largest value: input [N, C] float, output [N]
// int64.
TEST_GRAPH(argmax) {
  auto x = g.placeholder("input", TF_FLOAT);
  auto axis = g.constant<int32_t>("axis", TF_INT32, {1}, {});
  g.op("ArgMax", "output", {x, axis});
}

// The sum of all values of a two-dimensional float input: a scalar.
TEST_GRAPH(total) {
  auto x = g.placeholder("input", TF_FLOAT);
  auto axes = g.constant<int32_t>("axes", TF_INT32, {0, 1}, {2});
  g.op("Sum", "output", {x, axes});
}

// Natural logarithm: NaN for negative input, -infinity for 0.
TEST_GRAPH(log) {
  auto x = g.placeholder("input", TF_FLOAT);
  g.op("Log", "output", {x});
}

// A string's byte count (int32, same shape as the input), and its bytes as
// a uint8 vector.
TEST_GRAPH(string_length) {
  auto x = g.placeholder("input", TF_STRING);
  g.op("StringLength", "output", {x});
}
TEST_GRAPH(string_bytes) {
  auto x = g.placeholder("input", TF_STRING);
  g.op("DecodeRaw", "output", {x},
       [](TF_OperationDescription* d) { TF_SetAttrType(d, "out_type", TF_UINT8); });
}

// The input's shape as an int32 vector, for each numeric input type.
TEST_GRAPH(shape_of_float) { g.op("Shape", "output", {g.placeholder("input", TF_FLOAT)}); }
TEST_GRAPH(shape_of_double) { g.op("Shape", "output", {g.placeholder("input", TF_DOUBLE)}); }
TEST_GRAPH(shape_of_int32) { g.op("Shape", "output", {g.placeholder("input", TF_INT32)}); }

// 1 for +infinity, -1 for -infinity, 0 for every finite float.
TEST_GRAPH(inf_sign) {
  auto x = g.placeholder("input", TF_FLOAT);
  auto inf = g.op("Cast", "is_inf", {g.op("IsInf", "inf", {x})},
                  [](TF_OperationDescription* d) { TF_SetAttrType(d, "DstT", TF_FLOAT); });
  g.op("Mul", "output", {g.op("Sign", "sign", {x}), inf});
}

// The identity graph with an operation that has no outputs at all.
TEST_GRAPH(with_noop) {
  auto x = g.placeholder("input", TF_FLOAT);
  g.op("Identity", "output", {x});
  g.op("NoOp", "nothing", {});
}

// A 784-256-10 dense network with fixed pseudo-random weights:
// output = softmax(relu(input x W1 + b1) x W2 + b2), input [N, 784] float.
TEST_GRAPH(dense_784_256_10) {
  auto x = g.placeholder("input", TF_FLOAT);
  auto w1 = g.floats("W1", weights(784 * 256, 1, 0.05f), {784, 256});
  auto b1 = g.floats("b1", weights(256, 2, 0.1f), {256});
  auto w2 = g.floats("W2", weights(256 * 10, 3, 0.1f), {256, 10});
  auto b2 = g.floats("b2", weights(10, 4, 0.1f), {10});
  auto h = g.op("Relu", "hidden", {g.op("Add", "h_logits", {g.op("MatMul", "xW1", {x, w1}), b1})});
  auto logits = g.op("Add", "logits", {g.op("MatMul", "hW2", {h, w2}), b2});
  g.op("Softmax", "output", {logits});
}
