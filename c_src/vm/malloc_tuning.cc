#include "vm/malloc_tuning.h"

#include <malloc.h>

#include <atomic>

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
// next run then faults in again: a run of the dense 784-1024-1024-10
// network every 1.5 s took 235 ms (a median of 12) with a trim after one
// still tick, against 198 ms back to back. Four keeps the heap of callers
// that pause for a few seconds, and still gives a burst back within about
// five seconds of idling.
constexpr int kStillTicks = 4;

// Only the background thread reads and writes these.
Snapshot last_tick, last_trim;
int still_ticks = 0;

}  // namespace

bool tune_malloc(const MallocSettings& settings) {
  const bool ok = apply_malloc_settings(settings);
  tuned = ok;
  return ok;
}

void idle_trim_tick() {
  if (!tuned) return;
  // mallinfo2 walks the free lists of every arena, each under its lock:
  // 0.3-0.5 ms after a burst of large runs, once a second.
  const Snapshot now = Snapshot::now();
  still_ticks = now == last_tick ? still_ticks + 1 : 0;
  last_tick = now;
  if (still_ticks < kStillTicks || now == last_trim) return;
  // Hands back the free top of the main heap and the free pages inside
  // every arena (0.1-0.2 s of this thread after 1 GB of temporaries).
  malloc_trim(0);
  // Trimming changes what the arenas hold from the kernel, not what is in
  // use: the next tick compares against this.
  last_trim = last_tick = Snapshot::now();
}

}  // namespace kelvastrom
