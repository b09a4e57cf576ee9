#include "vm/memory.h"

#include <unistd.h>

#include "formats/files.h"

namespace kelvastrom {

namespace {

// MemAvailable plus SwapFree from /proc/meminfo, in bytes; the machine's
// memory if they cannot be read.
uint64_t available_memory(uint64_t physical) {
  FilePtr f(std::fopen("/proc/meminfo", "r"));
  if (!f) return physical;
  char line[256];
  uint64_t total = 0;
  int found = 0;
  while (found < 2 && std::fgets(line, sizeof line, f.get())) {
    unsigned long long kb;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1 ||
        std::sscanf(line, "SwapFree: %llu kB", &kb) == 1) {
      total += uint64_t{kb} * 1024;
      ++found;
    }
  }
  return found ? total : physical;
}

}  // namespace

bool could_allocate(size_t bytes) {
  static const uint64_t physical =
      uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  // Asked only for large blocks: reading the figures costs microseconds.
  constexpr size_t kLarge = size_t{256} << 20;
  if (bytes >= physical) return false;
  return bytes < kLarge || bytes < available_memory(physical);
}

}  // namespace kelvastrom
