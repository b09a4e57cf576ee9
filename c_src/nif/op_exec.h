// Running one op call, checked against its definition, eagerly through the
// VM's one eager context. TensorFlow calls only and no VM calls, so that the
// op-call fuzz target runs this very code outside the VM.
#pragma once

#include <tensorflow/c/c_api.h>
#include <tensorflow/c/eager/c_api.h>
#include <tensorflow/c/eager/c_api_experimental.h>

#include <string>
#include <vector>

#include "formats/op_def.h"

namespace kelvastrom {

// The definition TensorFlow registered for the op `name`; null for a name
// it has none for. TensorFlow's registry is read on the first call (some
// milliseconds), op_defs_read() tells whether that happened.
const OpDef* find_op_def(const std::string& name);
bool op_defs_read();
// Every definition TensorFlow registered, in its order.
const std::vector<OpDef>& all_op_defs();
// Reads TensorFlow's registry again, after an op library added to it (if
// it was read before; otherwise the first use reads it).
void reread_op_defs();
// The names among `names` that TensorFlow has no definition for, in their order.
std::vector<std::string> unregistered_ops(const std::vector<std::string>& names);

// The eager context of the VM, made on first use (making it starts
// TensorFlow's thread pools, which a program that never runs an op should
// not pay for); null, with `status` set, if it cannot be made.
TFE_Context* eager_context(TF_Status* status);

// One input of a call, in the op's order: a tensor, or a list of them
// (borrowed for the call).
struct OpInput {
  bool is_list = false;
  std::vector<TF_Tensor*> tensors;
};

// Runs `call` of the op `def` on `inputs`; check_op_call() accepted the
// call and counted its `outputs`. The outputs' tensors, owned by the caller;
// none, with `status` set, if TensorFlow refused or failed. `cancel`, if
// given, can stop an op that waits (a queue's dequeue).
std::vector<TF_Tensor*> run_op(const OpDef& def, const OpCall& call,
                               const std::vector<OpInput>& inputs, size_t outputs,
                               TFE_CancellationManager* cancel, TF_Status* status);

}  // namespace kelvastrom
