// Single TensorFlow operations run eagerly on tensor handles, through one
// eager context shared by the whole VM.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// execute_op(op_name, inputs, attrs): `inputs` in the operation's order,
// each a tensor handle or a list of them (an input list such as Pack's
// values); `attrs` a list of {name, value} whose values are read by the
// attribute's declared type. {:ok, [%Kelvastrom.Tensor{}]} or
// {:error, {code, message}} with TensorFlow's own message.
KELVASTROM_API ERL_NIF_TERM execute_op(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
