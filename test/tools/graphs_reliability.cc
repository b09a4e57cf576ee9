// Graphs for the fuzz, concurrency and soak tests: runs that fail, runs that
// fetch NaN or infinity, and fetches of other types than float.
#include "graph_builder.h"


// The run fails (invalid_argument) when the input holds NaN or infinity.
TEST_GRAPH(fuzz_check_numerics) {
  auto x = g.placeholder("input", TF_FLOAT);
  g.op("CheckNumerics", "output", {x},
       [](TF_OperationDescription* d) { TF_SetAttrString(d, "message", "not finite", 10); });
}

// A float input fetched back as int64.
TEST_GRAPH(fuzz_to_int64) {
  auto x = g.placeholder("input", TF_FLOAT);
  g.op("Cast", "output", {x}, [](TF_OperationDescription* d) {
    TF_SetAttrType(d, "SrcT", TF_FLOAT);
    TF_SetAttrType(d, "DstT", TF_INT64);
  });
}

// The sum of all bytes of a uint8 tensor (an image), as one float.
TEST_GRAPH(fuzz_uint8_sum) {
  auto x = g.placeholder("input", TF_UINT8);
  auto f = g.op("Cast", "as_float", {x}, [](TF_OperationDescription* d) {
    TF_SetAttrType(d, "SrcT", TF_UINT8);
    TF_SetAttrType(d, "DstT", TF_FLOAT);
  });
  auto axes = g.constant<int32_t>("axes", TF_INT32, {0, 1, 2}, {3});
  auto sum = g.op("Sum", "sum", {f, axes},
                  [](TF_OperationDescription* d) { TF_SetAttrBool(d, "keep_dims", 0); });
  auto shape = g.constant<int32_t>("shape", TF_INT32, {1, 1}, {2});
  g.op("Reshape", "output", {sum, shape});
}
