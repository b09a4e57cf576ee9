#include "vm/malloc_tuning.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kelvastrom {

namespace {

std::atomic<bool> tuned{false};

// What malloc holds, as far as telling a change goes.
struct Snapshot {
  size_t arena = 0, free_chunks = 0, mapped = 0, in_use = 0;

  static Snapshot now() {
    const struct mallinfo2 m = mallinfo2();
    return {m.arena, m.ordblks, m.hblkhd, m.uordblks};
  }
  bool operator==(const Snapshot& o) const {
    return arena == o.arena && free_chunks == o.free_chunks && mapped == o.mapped && in_use == o.in_use;
  }
};

// Ticks malloc must stay still before a trim. A trim hands back what the
// next run then faults in again, so one tick slowed callers that pause
// for a second (docs/operations.md, "Known behaviours", has the figures).
// Four keeps the heap of callers that pause for a few seconds, and still
// gives a burst back within about five seconds of idling.
constexpr int kStillTicks = 4;

// Only the background thread reads and writes these.
Snapshot last_tick, last_trim;
int still_ticks = 0;

// The top pad while a new-session run is in flight: glibc's largest heap
// of a thread's arena, so that an emptied one is never unmapped.
constexpr size_t kRunTopPad = 64u << 20;
// A token is freed into its arena's heap by the idle trim: large enough
// that glibc then looks at the arena's top heap (64 KiB and more).
constexpr size_t kTokenBytes = 128u << 10;

std::mutex pad_lock;
size_t vm_top_pad = 0;     // as the VM set it (+MYtp), for when no run holds the pad
int pad_holders = 0;       // new-session runs in flight
std::vector<void*> tokens;  // a slot per thread that ran one: its token, or null
thread_local int token_slot = -1;

}  // namespace

bool tune_malloc(const MallocSettings& settings, size_t top_pad) {
  const bool ok = apply_malloc_settings(settings);
  vm_top_pad = std::min<size_t>(top_pad, INT_MAX);  // mallopt takes an int
  tuned = ok;
  return ok;
}

KeepHeapTops::KeepHeapTops() : on_(tuned) {
  if (!on_) return;
  std::lock_guard<std::mutex> guard(pad_lock);
  if (pad_holders++ == 0) mallopt(M_TOP_PAD, static_cast<int>(kRunTopPad));
}

KeepHeapTops::~KeepHeapTops() {
  if (!on_) return;
  std::lock_guard<std::mutex> guard(pad_lock);
  if (token_slot < 0) {
    token_slot = static_cast<int>(tokens.size());
    tokens.push_back(nullptr);
  }
  // From this thread's own arena, while the pad still holds its heaps.
  if (!tokens[token_slot]) tokens[token_slot] = std::malloc(kTokenBytes);
  if (--pad_holders == 0) mallopt(M_TOP_PAD, static_cast<int>(vm_top_pad));
}

void idle_trim_tick() {
  if (!tuned) return;
  // mallinfo2 walks the free lists of every arena, each under its lock:
  // 0.3-0.5 ms after a burst of large runs, once a second.
  const Snapshot now = Snapshot::now();
  still_ticks = now == last_tick ? still_ticks + 1 : 0;
  last_tick = now;
  if (still_ticks < kStillTicks || now == last_trim) return;
  // With no new-session run in flight the pad is the VM's again: a freed
  // token makes glibc unmap its arena's emptied top heap, which no trim
  // would.
  std::vector<void*> freed;
  {
    std::lock_guard<std::mutex> guard(pad_lock);
    if (pad_holders == 0) {
      for (void*& token : tokens) {
        if (token) freed.push_back(token);
        token = nullptr;
      }
    }
  }
  for (void* token : freed) std::free(token);
  // Hands back the free top of the main heap and the free pages inside
  // every arena (0.1-0.2 s of this thread after 1 GB of temporaries).
  malloc_trim(0);
  // Trimming changes what the arenas hold from the kernel, not what is in
  // use: the next tick compares against this.
  last_trim = last_tick = Snapshot::now();
}

}  // namespace kelvastrom
