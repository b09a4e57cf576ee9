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

// input [N, 1] float -> output = input, but a negative value anywhere runs
// TensorFlow's Abort op, which ends the process with SIGABRT (in a plain C
// program as in the VM): the branch taken when min(input) < 0 holds an
// Abort as a control dependency, dead (not run) on the other branch.
TEST_GRAPH(abort_on_negative) {
  auto x = g.placeholder("input", TF_FLOAT, {-1, 1});
  auto axes = g.constant<int32_t>("axes", TF_INT32, {0, 1}, {2});
  auto lowest = g.op("Min", "lowest", {x, axes});
  auto negative = g.op("Less", "negative", {lowest, g.floats("zero", {0}, {})});
  auto branch = g.op("Switch", "branch", {x, negative});
  auto kept = g.op("Identity", "kept", {TF_Output{branch.oper, 0}});
  auto taken = g.op("Identity", "taken", {TF_Output{branch.oper, 1}});
  auto abort = g.op("Abort", "abort", {}, [&](TF_OperationDescription* d) {
    TF_AddControlInput(d, taken.oper);
    TF_SetAttrString(d, "error_msg", "negative input", 14);
  });
  auto after = g.op("Identity", "after_abort", {taken}, [&](TF_OperationDescription* d) {
    TF_AddControlInput(d, abort.oper);
  });
  auto merged = g.op("Merge", "merged", {}, [&](TF_OperationDescription* d) {
    TF_Output both[2] = {kept, after};
    TF_AddInputList(d, both, 2);
  });
  g.op("Identity", "output", {merged});
}
