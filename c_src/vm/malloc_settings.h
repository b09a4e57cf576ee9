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
};

// False if glibc refused one of them.
inline bool apply_malloc_settings(const MallocSettings& settings = MallocSettings()) {
  return mallopt(M_MMAP_THRESHOLD, settings.mmap_threshold) == 1 &&
         mallopt(M_TRIM_THRESHOLD, settings.trim_threshold) == 1;
}

}  // namespace kelvastrom
