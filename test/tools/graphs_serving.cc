// Graphs for servings: a second dense layer to reload to, a model that
// shows how many times its session has run, and types a serving cannot
// stack.
#include "graph_builder.h"

// Like `dense` (input [N, 2] float, output [N, 3] float) with other
// weights: output = input x [[2, 0, 1], [0, 1, -1]] + [1, 1, 1].
TEST_GRAPH(dense_other) {
  auto x = g.placeholder("input", TF_FLOAT);
  auto w = g.floats("W", {2, 0, 1, 0, 1, -1}, {2, 3});
  auto b = g.floats("b", {1, 1, 1}, {3});
  g.op("Add", "output", {g.op("MatMul", "xW", {x, w}), b});
}

// input [N, 2] float -> output = input + r, r one value of a seeded
// uniform generator that moves on with every run of the session: the
// output of a session's k-th run is the same for every new session, so it
// tells how many runs came before.
TEST_GRAPH(run_count) {
  auto x = g.placeholder("input", TF_FLOAT, {-1, 2});
  auto shape = g.constant<int32_t>("r_shape", TF_INT32, {1}, {1});
  auto r = g.op("RandomUniform", "r", {shape}, [](TF_OperationDescription* d) {
    TF_SetAttrType(d, "dtype", TF_FLOAT);
    TF_SetAttrInt(d, "seed", 7);
    TF_SetAttrInt(d, "seed2", 11);
  });
  g.op("AddV2", "output", {x, r});
}

// A complex64 input passed through, and a float input cast to complex64.
TEST_GRAPH(complex_identity) {
  g.op("Identity", "output", {g.placeholder("input", TF_COMPLEX64, {-1, 2})});
}

TEST_GRAPH(to_complex) {
  auto x = g.placeholder("input", TF_FLOAT, {-1, 2});
  g.op("Cast", "output", {x}, [](TF_OperationDescription* d) { TF_SetAttrType(d, "DstT", TF_COMPLEX64); });
}

// As run_count, for images of any size as Keras exports them: input
// [N, H, W, 3] float (only the channels known) -> output [N], each image's
// sum plus r.
TEST_GRAPH(run_count_image) {
  auto x = g.placeholder("input", TF_FLOAT, {-1, -1, -1, 3});
  auto axes = g.constant<int32_t>("axes", TF_INT32, {1, 2, 3}, {3});
  auto sum = g.op("Sum", "sum", {x, axes}, [](TF_OperationDescription* d) { TF_SetAttrBool(d, "keep_dims", 0); });
  auto shape = g.constant<int32_t>("r_shape", TF_INT32, {1}, {1});
  auto r = g.op("RandomUniform", "r", {shape}, [](TF_OperationDescription* d) {
    TF_SetAttrType(d, "dtype", TF_FLOAT);
    TF_SetAttrInt(d, "seed", 7);
    TF_SetAttrInt(d, "seed2", 11);
  });
  g.op("AddV2", "output", {sum, r});
}
