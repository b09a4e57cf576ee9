// Whether TensorFlow's session loader gave the variables a SavedModel's
// signatures read their values. The loader restores the checkpoint through
// the saver's restore op and runs the init op; a variable that neither
// reaches is read uninitialised at the first run ("Could not find variable
// ..."). tf.saved_model.save writes such SavedModels for Keras models: their
// functions read other variable handles than those the restore op fills,
// which only TensorFlow's Python loader binds to each other.
#pragma once

#include <string>
#include <vector>

#include "formats/meta_graph.h"
#include "vm/nif_util.h"

namespace kelvastrom {

// The variables (by shared name) that the signatures' outputs read through
// `graph` and that neither `ops.restore_op` nor an init op reaches, sorted,
// each once. The init ops are `ops.init_ops` and the outputs of the
// "__saved_model_init_op" signature. Names the graph lacks count as reaching
// nothing.
std::vector<std::string> unrestored_variables(TF_Graph* graph,
                                              const std::vector<Signature>& signatures,
                                              const LoadOps& ops);

}  // namespace kelvastrom
