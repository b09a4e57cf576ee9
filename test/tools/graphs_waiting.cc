// Graphs whose runs wait inside TensorFlow: one on a queue that only
// another run fills, one that computes for as long as it is asked to.
#include "graph_builder.h"

namespace {

// An operation of a while loop's condition or body graph.
TF_Output sub_op(TF_Graph* graph, const char* type, const char* name,
                 const std::vector<TF_Output>& inputs,
                 const test_graphs::GraphBuilder::Attrs& attrs = {}) {
  TF_OperationDescription* desc = TF_NewOperation(graph, type, name);
  for (const TF_Output& in : inputs) TF_AddInput(desc, in);
  if (attrs) attrs(desc);
  TF_Status* status = TF_NewStatus();
  TF_Operation* op = TF_FinishOperation(desc, status);
  if (TF_GetCode(status) != TF_OK) test_graphs::die(std::string("cannot add ") + name, status);
  TF_DeleteStatus(status);
  return TF_Output{op, 0};
}

TF_Output sub_constant(TF_Graph* graph, const char* name, TF_DataType dtype, const void* data,
                       size_t bytes, const std::vector<int64_t>& dims) {
  TF_Tensor* t = TF_AllocateTensor(dtype, dims.data(), static_cast<int>(dims.size()), bytes);
  std::memcpy(TF_TensorData(t), data, bytes);
  TF_Status* status = TF_NewStatus();
  TF_Output out = sub_op(graph, "Const", name, {}, [&](TF_OperationDescription* d) {
    TF_SetAttrTensor(d, "value", t, status);
    TF_SetAttrType(d, "dtype", dtype);
  });
  TF_DeleteStatus(status);
  TF_DeleteTensor(t);
  return out;
}

}  // namespace

// A FIFO queue of float tensors: fetching "dequeue" waits until a run of the
// target "enqueue" (fed "value") has put one in; "size" is how many wait.
TEST_GRAPH(queue) {
  auto queue = g.op("FIFOQueueV2", "queue", {}, [](TF_OperationDescription* d) {
    TF_DataType types[] = {TF_FLOAT};
    TF_SetAttrTypeList(d, "component_types", types, 1);
  });
  auto value = g.placeholder("value", TF_FLOAT);
  TF_OperationDescription* enqueue = TF_NewOperation(g.graph(), "QueueEnqueueV2", "enqueue");
  TF_AddInput(enqueue, queue);
  TF_AddInputList(enqueue, &value, 1);
  TF_Status* status = TF_NewStatus();
  TF_FinishOperation(enqueue, status);
  if (TF_GetCode(status) != TF_OK) test_graphs::die("cannot add enqueue", status);
  TF_DeleteStatus(status);
  g.op("QueueDequeueV2", "dequeue", {queue}, [](TF_OperationDescription* d) {
    TF_DataType types[] = {TF_FLOAT};
    TF_SetAttrTypeList(d, "component_types", types, 1);
  });
  g.op("QueueSizeV2", "size", {queue});
}

// A while loop of matrix products: "output" is a 256 x 256 float matrix
// multiplied "iterations" (int32) times by a fixed one, some milliseconds
// each; a run of a million iterations goes on until its deadline.
TEST_GRAPH(while_matmul) {
  auto i0 = g.constant<int32_t>("i0", TF_INT32, {0}, {});
  auto n = g.placeholder("iterations", TF_INT32);
  auto x0 = g.floats("x0", std::vector<float>(256 * 256, 0.5f), {256, 256});
  TF_Output inputs[] = {i0, n, x0};
  TF_Status* status = TF_NewStatus();
  TF_WhileParams loop = TF_NewWhile(g.graph(), inputs, 3, status);
  if (TF_GetCode(status) != TF_OK) test_graphs::die("cannot start the while loop", status);
  loop.name = "loop";
  loop.cond_output = sub_op(loop.cond_graph, "Less", "less", {loop.cond_inputs[0], loop.cond_inputs[1]});
  const int32_t one = 1;
  auto step = sub_constant(loop.body_graph, "one", TF_INT32, &one, sizeof one, {});
  std::vector<float> w(256 * 256, 1.0f / 256);
  auto weights = sub_constant(loop.body_graph, "w", TF_FLOAT, w.data(), w.size() * sizeof(float), {256, 256});
  loop.body_outputs[0] = sub_op(loop.body_graph, "AddV2", "next", {loop.body_inputs[0], step});
  loop.body_outputs[1] = loop.body_inputs[1];
  loop.body_outputs[2] = sub_op(loop.body_graph, "MatMul", "product", {loop.body_inputs[2], weights});
  TF_Output outputs[3];
  TF_FinishWhile(&loop, status, outputs);
  if (TF_GetCode(status) != TF_OK) test_graphs::die("cannot finish the while loop", status);
  TF_DeleteStatus(status);
  g.op("Identity", "output", {outputs[2]});
}

// The queue's dequeue inside a function of the graph's library, which the
// op "output" calls by its name; "input" (float) is a placeholder beside it.
TEST_GRAPH(queue_in_function) {
  TF_Graph* body = TF_NewGraph();
  auto queue = sub_op(body, "FIFOQueueV2", "queue", {}, [](TF_OperationDescription* d) {
    TF_DataType types[] = {TF_FLOAT};
    TF_SetAttrTypeList(d, "component_types", types, 1);
  });
  auto dequeue = sub_op(body, "QueueDequeueV2", "dequeue", {queue}, [](TF_OperationDescription* d) {
    TF_DataType types[] = {TF_FLOAT};
    TF_SetAttrTypeList(d, "component_types", types, 1);
  });
  TF_Status* status = TF_NewStatus();
  const char* names[] = {"value"};
  TF_Function* fn = TF_GraphToFunction(body, "wait_for_value", 0, -1, nullptr, 0, nullptr, 1,
                                       &dequeue, names, nullptr, nullptr, status);
  if (TF_GetCode(status) != TF_OK) test_graphs::die("cannot make the function", status);
  TF_GraphCopyFunction(g.graph(), fn, nullptr, status);
  if (TF_GetCode(status) != TF_OK) test_graphs::die("cannot add the function", status);
  TF_DeleteFunction(fn);
  TF_DeleteGraph(body);
  TF_DeleteStatus(status);
  g.placeholder("input", TF_FLOAT);
  g.op("wait_for_value", "output", {});
}
