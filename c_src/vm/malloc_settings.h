// The malloc settings the library makes at load (malloc_tuning.h says why),
// apart from the VM so that the native benchmarks can make the same ones.
#pragma once

#include <malloc.h>

namespace kelvastrom {

struct MallocSettings {
  // Blocks up to this size come from the heap (glibc's largest).
  int mmap_threshold = 32 << 20;
  // The free top of a heap goes back to the kernel on free() only past this
  // (twice the mmap threshold, as glibc's own adjustment sets it); the idle
  // trim hands back the rest.
  int trim_threshold = 64 << 20;
  // Room a heap keeps free at its top. A thread's arena grows in heaps of
  // at most 64 MiB, and glibc unmaps a grown heap as soon as it is empty
  // unless the top pad says to keep that much: with a pad of 0, as the VM
  // sets it, a run whose temporaries overflow its arena's first heap maps
  // and faults in a fresh one every time (11,500 page faults a run of the
  // dense 784-1024-1024-10 network once another graph had run first).
  // The idle trim still hands the free pages back.
  int top_pad = 64 << 20;
};

// False if glibc refused one of them.
inline bool apply_malloc_settings(const MallocSettings& settings = MallocSettings()) {
  return mallopt(M_MMAP_THRESHOLD, settings.mmap_threshold) == 1 &&
         mallopt(M_TRIM_THRESHOLD, settings.trim_threshold) == 1 &&
         mallopt(M_TOP_PAD, settings.top_pad) == 1;
}

}  // namespace kelvastrom
