// Graphs for live sessions: several named inputs and outputs, an operation
// with two outputs, every element type passed through, a rank-4 output, a
// variable that only targets change, and values without a float term.
#include "graph_builder.h"

// a, b: float [?, 2]; ids: int32 [?]; mask: float [?].
// sum = a + b, product = a * b, total = the sum of all of sum (a scalar),
// halves = a split along dimension 1 (two outputs: halves:0 = a[:, 0:1],
// halves:1 = a[:, 1:2]), masked = float(ids) * mask.
TEST_GRAPH(multi_io) {
  auto a = g.placeholder("a", TF_FLOAT, {-1, 2});
  auto b = g.placeholder("b", TF_FLOAT, {-1, 2});
  auto ids = g.placeholder("ids", TF_INT32, {-1});
  auto mask = g.placeholder("mask", TF_FLOAT, {-1});
  auto sum = g.op("AddV2", "sum", {a, b});
  g.op("Mul", "product", {a, b});
  auto axis = g.constant<int32_t>("axis", TF_INT32, {1}, {});
  g.op("Split", "halves", {axis, a}, [](TF_OperationDescription* d) { TF_SetAttrInt(d, "num_split", 2); });
  auto ids_f = g.op("Cast", "ids_float", {ids},
                    [](TF_OperationDescription* d) { TF_SetAttrType(d, "DstT", TF_FLOAT); });
  g.op("Mul", "masked", {ids_f, mask});
  auto axes = g.constant<int32_t>("axes", TF_INT32, {0, 1}, {2});
  g.op("Sum", "total", {sum, axes});
}

// x: float [?, 24] -> blocks: x reshaped to [?, 2, 3, 4].
TEST_GRAPH(rank4) {
  auto x = g.placeholder("input", TF_FLOAT, {-1, 24});
  auto shape = g.constant<int32_t>("block_shape", TF_INT32, {-1, 2, 3, 4}, {4});
  g.op("Reshape", "output", {x, shape});
}

// in_T -> out_T unchanged, for each type a tensor can be made of.
TEST_GRAPH(identities) {
  const struct {
    const char* name;
    TF_DataType dtype;
  } types[] = {
      {"float32", TF_FLOAT}, {"float64", TF_DOUBLE}, {"int8", TF_INT8},     {"int16", TF_INT16},
      {"int32", TF_INT32},   {"int64", TF_INT64},    {"uint8", TF_UINT8},   {"uint16", TF_UINT16},
      {"uint32", TF_UINT32}, {"uint64", TF_UINT64},  {"bool", TF_BOOL},     {"float16", TF_HALF},
      {"bfloat16", TF_BFLOAT16}, {"string", TF_STRING},
  };
  for (const auto& t : types) {
    const std::string in = std::string("in_") + t.name;
    const std::string out = std::string("out_") + t.name;
    g.op("Identity", out.c_str(), {g.placeholder(in.c_str(), t.dtype)});
  }
}

// A float scalar variable: `init` sets it to 0, `increment` adds 1, `value`
// reads it. Only targets run the first two.
TEST_GRAPH(counter) {
  auto var = g.op("VarHandleOp", "counter", {}, [](TF_OperationDescription* d) {
    TF_SetAttrType(d, "dtype", TF_FLOAT);
    TF_SetAttrShape(d, "shape", nullptr, 0);
    TF_SetAttrString(d, "shared_name", "counter", 7);
  });
  auto zero = g.floats("zero", {0.0f}, {});
  auto one = g.floats("one", {1.0f}, {});
  g.op("AssignVariableOp", "init", {var, zero},
       [](TF_OperationDescription* d) { TF_SetAttrType(d, "dtype", TF_FLOAT); });
  g.op("AssignAddVariableOp", "increment", {var, one},
       [](TF_OperationDescription* d) { TF_SetAttrType(d, "dtype", TF_FLOAT); });
  g.op("ReadVariableOp", "value", {var},
       [](TF_OperationDescription* d) { TF_SetAttrType(d, "dtype", TF_FLOAT); });
}
