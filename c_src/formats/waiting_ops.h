// Operations that wait for something outside their own run: a queue, a
// barrier, an accumulator or a staging area that other runs fill, a tensor
// another device or process sends, peers of a collective, other calls to
// batch with, a mutex another run holds. In a session of its own for one
// run, such an op waits for good. No VM or TensorFlow code in here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvastrom {

// Whether ops of this type may wait for something outside their run.
bool is_waiting_op(const char* op_type);

// Whether the op, once it waits, waits on regardless of a cancellation:
// TensorFlow's staging areas (Stage, Unstage, the Map* and OrderedMap* ops)
// wait on a condition variable of their own, found so in a VM of its own.
bool waits_uncancellably(const char* op_type);

// Whether a serialized FunctionDef holds a node of such a type. False for
// bytes that are no FunctionDef.
bool function_def_waits(const uint8_t* data, size_t size);

}  // namespace kelvastrom
