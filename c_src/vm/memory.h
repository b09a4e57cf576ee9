// Large blocks: whether one can be had before the VM's allocator is asked
// (it ends the VM when an allocation fails), and huge pages for fresh ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace kelvastrom {

// Bytes that can still be had now: the least of what the kernel reports
// available (MemAvailable and free swap), the room under the process's
// address-space and data limits (RLIMIT_AS, RLIMIT_DATA) and the room under
// its memory cgroup's limit and those of the cgroups above it.
uint64_t memory_room();

// False for a block that cannot be had: larger than the machine's memory,
// or, for a large one, than memory_room().
bool could_allocate(size_t bytes);

// Asks the kernel to back the whole 2 MiB pages of a large fresh block
// [p, p + bytes) with huge pages when they are first written, as NumPy does
// for its large arrays. The VM maps a fresh carrier for every large block, so
// without it each 8 MB result costs some two thousand page faults; with it,
// four. Only the block's own pages are concerned.
inline void advise_huge_pages(void* p, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (bytes < 2 * kHugePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kelvastrom
