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

// Only the background thread reads and writes these.
Snapshot last_tick, last_trim;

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
  const bool still = now == last_tick;
  last_tick = now;
  if (!still || now == last_trim) return;
  // Hands back the free top of the main heap and the free pages inside
  // every arena (0.1-0.2 s of this thread after 1 GB of temporaries).
  malloc_trim(0);
  // Trimming changes what the arenas hold from the kernel, not what is in
  // use: the next tick compares against this.
  last_trim = last_tick = Snapshot::now();
}

}  // namespace kelvastrom
