// A look at a serialized GraphDef before TensorFlow imports it, for the
// inputs on which TensorFlow's import ends the process instead of failing.
// No VM or TensorFlow code in here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvastrom {

// False if the GraphDef holds a constant (a Const or HostConst node, in the
// graph or in a function of its library) whose "value" tensor has another
// type than its "dtype" attribute says. TensorFlow's import does not check
// that, and shape inference then reads the tensor as the attribute's type:
// for the axis of a ConcatV2, for one, a failed type check aborts the
// process. Graphs TensorFlow writes never mix the two.
//
// Conservative where the bytes are ambiguous (fields given twice, which the
// protobuf parser merges): any dtype seen on a constant's "value" tensor
// must equal any seen on its "dtype" attribute. Also false for bytes that
// are no valid protobuf where they were read (the graph, its nodes, their
// attributes), which TensorFlow's parser would refuse as well, and for a
// node whose name, op, inputs, device or attribute names are not UTF-8,
// which protobuf's parser refuses after writing an error line to stderr.
bool graph_def_constants_consistent(const uint8_t* data, size_t size);

// The same for every graph of a serialized SavedModel (saved_model.pb):
// TensorFlow imports the chosen one the same way when it loads the model.
bool saved_model_constants_consistent(const uint8_t* data, size_t size);

}  // namespace kelvastrom
