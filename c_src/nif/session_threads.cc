// TensorFlow gives each CPU device the process-wide intra-op pool unless
// LocalDevice's static use_global_threadpool_ is false when the device is
// made (TF_OVERRIDE_GLOBAL_THREADPOOL=1 clears it for good, for every
// device of the process). The C API has no per-session switch, so a session
// that asks for a pool of its own is made with the flag cleared and put back
// at once, under a lock that every session made here takes. The flag is
// found by its symbol, weakly: a TensorFlow without it still links and
// loads, and its sessions share the process-wide pool.
#include "nif/session_threads.h"

#include <mutex>

extern "C" bool kelvastrom_tf_use_global_threadpool
    __asm__("_ZN10tensorflow11LocalDevice22use_global_threadpool_E") __attribute__((weak));

namespace kelvastrom {

namespace {
std::mutex device_creation;
}  // namespace

bool own_intra_pools_supported() { return &kelvastrom_tf_use_global_threadpool != nullptr; }

namespace {

// Makes a session with `make`, its device's pool as `own_intra_pool` says.
// A SavedModel's load holds the lock while it restores the variables too:
// the C API makes the session and restores in one call.
template <typename Make>
TF_Session* with_device_pool(bool own_intra_pool, Make make) {
  std::lock_guard<std::mutex> hold(device_creation);
  if (!own_intra_pool || !own_intra_pools_supported()) return make();
  const bool shared = kelvastrom_tf_use_global_threadpool;
  kelvastrom_tf_use_global_threadpool = false;
  TF_Session* session = make();
  kelvastrom_tf_use_global_threadpool = shared;
  return session;
}

}  // namespace

TF_Session* new_session(TF_Graph* graph, const TF_SessionOptions* opts, bool own_intra_pool,
                        TF_Status* status) {
  return with_device_pool(own_intra_pool, [&] { return TF_NewSession(graph, opts, status); });
}

TF_Session* load_saved_model_session(const TF_SessionOptions* opts, const char* dir,
                                     const char* const* tags, int ntags, TF_Graph* graph,
                                     TF_Buffer* meta_graph, bool own_intra_pool, TF_Status* status) {
  return with_device_pool(own_intra_pool, [&] {
    return TF_LoadSessionFromSavedModel(opts, nullptr, dir, tags, ntags, graph, meta_graph, status);
  });
}

}  // namespace kelvastrom
