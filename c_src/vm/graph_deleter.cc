#include "vm/graph_deleter.h"

#include <erl_nif.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "vm/malloc_tuning.h"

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

  std::mutex lock;                // the fields below
  std::condition_variable wake;   // a graph was queued, or stop was asked
  bool running = false;
  bool stopping = false;
  TF_Graph* queue[kQueueRoom];
  size_t queued = 0;
};

// Never destroyed: at exit the thread may still wait on the condition.
Deleter& deleter = *new Deleter;

// The lifecycle lock is made once and kept for the life of the process.
// Load callbacks run one at a time, so the first one makes it.
bool init_sync() {
  char name[] = "kelvastrom_graph_deleter";
  if (!deleter.lifecycle) deleter.lifecycle = enif_mutex_create(name);
  return deleter.lifecycle;
}

// The library's one background thread: deletes the queued graphs, and once
// a second gives malloc's free memory back when it has been still
// (malloc_tuning.h).
void* run(void* /*arg*/) {
  constexpr auto kTick = std::chrono::seconds(1);
  TF_Graph* batch[kQueueRoom];
  std::unique_lock<std::mutex> hold(deleter.lock);
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    deleter.wake.wait_until(hold, next_tick, [] { return deleter.queued > 0 || deleter.stopping; });
    // Stopping drains the queue first.
    if (deleter.stopping && deleter.queued == 0) break;
    const size_t n = deleter.queued;
    for (size_t i = 0; i < n; ++i) batch[i] = deleter.queue[i];
    deleter.queued = 0;
    hold.unlock();
    for (size_t i = 0; i < n; ++i) TF_DeleteGraph(batch[i]);
    if (std::chrono::steady_clock::now() >= next_tick) {
      idle_trim_tick();
      next_tick = std::chrono::steady_clock::now() + kTick;
    }
    hold.lock();
  }
  return nullptr;
}

}  // namespace

bool start_graph_deleter() {
  if (!init_sync()) return false;
  enif_mutex_lock(deleter.lifecycle);
  bool ok = true;
  if (deleter.users == 0) {
    {
      std::lock_guard<std::mutex> hold(deleter.lock);
      deleter.stopping = false;  // as the last stop left it, the new thread would end at once
    }
    char name[] = "kelvastrom_graph_deleter";
    ok = enif_thread_create(name, &deleter.thread, run, nullptr, nullptr) == 0;
    std::lock_guard<std::mutex> hold(deleter.lock);
    deleter.running = ok;
  }
  if (ok) ++deleter.users;
  enif_mutex_unlock(deleter.lifecycle);
  return ok;
}

void stop_graph_deleter() {
  enif_mutex_lock(deleter.lifecycle);
  if (--deleter.users == 0) {
    {
      std::lock_guard<std::mutex> hold(deleter.lock);
      deleter.stopping = true;
      deleter.wake.notify_one();
    }
    enif_thread_join(deleter.thread, nullptr);
    std::lock_guard<std::mutex> hold(deleter.lock);
    deleter.running = false;
  }
  enif_mutex_unlock(deleter.lifecycle);
}

void delete_graph_later(TF_Graph* graph) {
  bool queued;
  {
    std::lock_guard<std::mutex> hold(deleter.lock);
    queued = deleter.running && !deleter.stopping && deleter.queued < kQueueRoom;
    if (queued) {
      deleter.queue[deleter.queued++] = graph;
      deleter.wake.notify_one();
    }
  }
  if (!queued) TF_DeleteGraph(graph);
}

}  // namespace kelvastrom
