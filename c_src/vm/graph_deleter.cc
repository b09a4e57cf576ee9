#include "vm/graph_deleter.h"

#include <erl_nif.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "vm/malloc_tuning.h"

namespace kelvastrom {

namespace {

// Past this backlog, the calls that make graphs (on dirty schedulers) help
// delete them: deleting cannot fall ever further behind making.
constexpr size_t kBacklog = 256;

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
  std::vector<TF_Graph*> queue;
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
  std::vector<TF_Graph*> batch;
  std::unique_lock<std::mutex> hold(deleter.lock);
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    deleter.wake.wait_until(hold, next_tick, [] { return !deleter.queue.empty() || deleter.stopping; });
    // Stopping drains the queue first.
    if (deleter.stopping && deleter.queue.empty()) break;
    batch.swap(deleter.queue);
    hold.unlock();
    for (TF_Graph* g : batch) TF_DeleteGraph(g);
    batch.clear();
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
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(deleter.lock);
    if (deleter.running && !deleter.stopping) {
      try {
        deleter.queue.push_back(graph);
        queued = true;
        deleter.wake.notify_one();
      } catch (const std::bad_alloc&) {
        // No room even for the pointer: deleted here, the one way left.
      }
    }
  }
  if (!queued) TF_DeleteGraph(graph);
}

void help_delete_graphs() {
  // A small graph's file is read on the normal scheduler: no help there.
  if (enif_thread_type() == ERL_NIF_THR_NORMAL_SCHEDULER) return;
  std::vector<TF_Graph*> share;
  {
    std::lock_guard<std::mutex> hold(deleter.lock);
    if (deleter.queue.size() <= kBacklog) return;
    // Half of what is past the backlog: the thread goes on with the rest.
    const size_t n = (deleter.queue.size() - kBacklog + 1) / 2;
    share.assign(deleter.queue.end() - static_cast<std::ptrdiff_t>(n), deleter.queue.end());
    deleter.queue.resize(deleter.queue.size() - n);
  }
  for (TF_Graph* g : share) TF_DeleteGraph(g);
}

}  // namespace kelvastrom
