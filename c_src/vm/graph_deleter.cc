#include "vm/graph_deleter.h"

#include <erl_nif.h>

#include <cstddef>

namespace kelvastrom {

namespace {

// Graphs waiting to be deleted. Fixed room, so that queueing never
// allocates; a destructor that finds it full deletes its graph itself.
constexpr size_t kQueueRoom = 256;

struct Deleter {
  // Held by a start or a stop throughout, the join included, so that a
  // start never meets a thread that is still on its way out.
  ErlNifMutex* lifecycle = nullptr;
  int users = 0;  // unpaired starts; the thread runs while this is above 0
  ErlNifTid thread;

  ErlNifMutex* lock = nullptr;  // the fields below
  ErlNifCond* wake = nullptr;   // a graph was queued, or stop was asked
  bool running = false;
  bool stopping = false;
  TF_Graph* queue[kQueueRoom];
  size_t queued = 0;
};

Deleter deleter;

// The locks and the condition are made once and kept for the life of the
// process: a destructor may look at them whether or not the thread runs.
// Load callbacks run one at a time, so the first one makes them.
bool init_sync() {
  char name[] = "kelvastrom_graph_deleter";
  if (!deleter.lifecycle) deleter.lifecycle = enif_mutex_create(name);
  if (!deleter.lock) deleter.lock = enif_mutex_create(name);
  if (!deleter.wake) deleter.wake = enif_cond_create(name);
  return deleter.lifecycle && deleter.lock && deleter.wake;
}

void* run(void* /*arg*/) {
  TF_Graph* batch[kQueueRoom];
  enif_mutex_lock(deleter.lock);
  for (;;) {
    while (deleter.queued == 0 && !deleter.stopping) enif_cond_wait(deleter.wake, deleter.lock);
    // Stopping drains the queue first.
    if (deleter.queued == 0) break;
    const size_t n = deleter.queued;
    for (size_t i = 0; i < n; ++i) batch[i] = deleter.queue[i];
    deleter.queued = 0;
    enif_mutex_unlock(deleter.lock);
    for (size_t i = 0; i < n; ++i) TF_DeleteGraph(batch[i]);
    enif_mutex_lock(deleter.lock);
  }
  enif_mutex_unlock(deleter.lock);
  return nullptr;
}

}  // namespace

bool start_graph_deleter() {
  if (!init_sync()) return false;
  enif_mutex_lock(deleter.lifecycle);
  bool ok = true;
  if (deleter.users == 0) {
    enif_mutex_lock(deleter.lock);
    deleter.stopping = false;  // as the last stop left it, the new thread would end at once
    enif_mutex_unlock(deleter.lock);
    char name[] = "kelvastrom_graph_deleter";
    ok = enif_thread_create(name, &deleter.thread, run, nullptr, nullptr) == 0;
    enif_mutex_lock(deleter.lock);
    deleter.running = ok;
    enif_mutex_unlock(deleter.lock);
  }
  if (ok) ++deleter.users;
  enif_mutex_unlock(deleter.lifecycle);
  return ok;
}

void stop_graph_deleter() {
  enif_mutex_lock(deleter.lifecycle);
  if (--deleter.users == 0) {
    enif_mutex_lock(deleter.lock);
    deleter.stopping = true;
    enif_cond_signal(deleter.wake);
    enif_mutex_unlock(deleter.lock);
    enif_thread_join(deleter.thread, nullptr);
    enif_mutex_lock(deleter.lock);
    deleter.running = false;
    enif_mutex_unlock(deleter.lock);
  }
  enif_mutex_unlock(deleter.lifecycle);
}

void delete_graph_later(TF_Graph* graph) {
  if (!deleter.lock) {
    TF_DeleteGraph(graph);
    return;
  }
  enif_mutex_lock(deleter.lock);
  const bool queued = deleter.running && !deleter.stopping && deleter.queued < kQueueRoom;
  if (queued) {
    deleter.queue[deleter.queued++] = graph;
    enif_cond_signal(deleter.wake);
  }
  enif_mutex_unlock(deleter.lock);
  if (!queued) TF_DeleteGraph(graph);
}

}  // namespace kelvastrom
