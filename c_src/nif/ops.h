// Single TensorFlow operations run eagerly on tensor handles, through one
// eager context shared by the whole VM.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// execute_op(ref, op_name, inputs, attrs, timeout_ms): `inputs` in the
// operation's order, each a tensor handle or a list of them (an input list
// such as Pack's values); `attrs` a list of {name, value} whose values are
// read by the attribute's declared kind. The call is checked against the
// op's definition here: {:error, {:invalid_op_call, reason}} if it does not
// fit, {:error, {:not_found, message}} for an op TensorFlow lacks. An op
// that computes from its inputs alone runs at once (on a dirty scheduler)
// and the result is its reply; any other op, or one with a timeout
// (timeout_ms > 0), runs on one of the library's threads and the result is
// a job handle (vm/jobs.h), the reply coming as {ref, reply}. Replies:
// {:ok, [%Kelvastrom.Tensor{}]} or {:error, {code, message}} with
// TensorFlow's own message.
KELVASTROM_API ERL_NIF_TERM execute_op(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
