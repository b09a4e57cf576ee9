// Where a new session's operations get their threads.
#pragma once

#include <tensorflow/c/c_api.h>

namespace kelvastrom {

// TF_NewSession, with the session's CPU device given an intra-op thread pool
// of its own (sized by the options' intra_op_parallelism_threads) when
// `own_intra_pool` is set. Otherwise the device shares TensorFlow's
// process-wide pool, which the first device to be made sized once for all.
// Where this TensorFlow build offers no way to choose (see the .cc), the
// session shares the process-wide pool either way.
TF_Session* new_session(TF_Graph* graph, const TF_SessionOptions* opts, bool own_intra_pool,
                        TF_Status* status);

// TF_LoadSessionFromSavedModel, with the session's device given a pool of
// its own as new_session gives it.
TF_Session* load_saved_model_session(const TF_SessionOptions* opts, const char* dir,
                                     const char* const* tags, int ntags, TF_Graph* graph,
                                     TF_Buffer* meta_graph, bool own_intra_pool, TF_Status* status);

// Whether new_session can give a session a pool of its own.
bool own_intra_pools_supported();

}  // namespace kelvastrom
