#include "vm/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "formats/files.h"

namespace kelvastrom {

namespace {

constexpr uint64_t kUnlimited = UINT64_MAX;

// The first "Key: N kB" or "key N" line of a /proc or /sys file whose key
// is `key`, in bytes (kB lines) or as written; false if there is none.
bool read_field(const char* path, const char* key, uint64_t* out) {
  FilePtr f(std::fopen(path, "r"));
  if (!f) return false;
  char line[256];
  const size_t key_len = std::strlen(key);
  while (std::fgets(line, sizeof line, f.get())) {
    if (std::strncmp(line, key, key_len) != 0) continue;
    const char* p = line + key_len;
    if (*p == ':') ++p;
    if (*p != ' ' && *p != '\t') continue;
    unsigned long long n;
    if (std::sscanf(p, "%llu", &n) != 1) return false;
    *out = std::strstr(p, "kB") ? uint64_t{n} * 1024 : uint64_t{n};
    return true;
  }
  return false;
}

// A file holding one number, or "max" (no limit).
uint64_t read_number(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "r"));
  if (!f) return kUnlimited;
  char text[64] = {0};
  if (!std::fgets(text, sizeof text, f.get()) || std::strncmp(text, "max", 3) == 0)
    return kUnlimited;
  unsigned long long n;
  return std::sscanf(text, "%llu", &n) == 1 ? uint64_t{n} : kUnlimited;
}

// MemAvailable plus SwapFree from /proc/meminfo; the machine's memory if
// they cannot be read.
uint64_t machine_available(uint64_t physical) {
  uint64_t mem = 0, swap = 0;
  if (!read_field("/proc/meminfo", "MemAvailable", &mem)) return physical;
  read_field("/proc/meminfo", "SwapFree", &swap);
  return mem + swap;
}

// Room left under a resource limit of the process, given what it uses
// (VmSize for the address space, VmData for the data segment).
uint64_t rlimit_room(int resource, const char* usage_key) {
  struct rlimit lim;
  if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnlimited;
  uint64_t used = 0;
  if (!read_field("/proc/self/status", usage_key, &used)) return kUnlimited;
  return lim.rlim_cur > used ? lim.rlim_cur - used : 0;
}

// The memory cgroup of this process, as a folder under /sys/fs/cgroup, and
// whether it is of the unified hierarchy (v2); empty if there is none.
struct Cgroup {
  std::string dir;
  bool v2 = false;
};

Cgroup find_cgroup() {
  FilePtr f(std::fopen("/proc/self/cgroup", "r"));
  if (!f) return {};
  char line[4096];
  Cgroup v2;
  while (std::fgets(line, sizeof line, f.get())) {
    std::string entry(line);
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    // "hierarchy-id:controllers:path"
    const size_t a = entry.find(':'), b = entry.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = entry.substr(a + 1, b - a - 1);
    const std::string path = entry.substr(b + 1);
    if (controllers.empty()) {
      v2 = {"/sys/fs/cgroup" + (path == "/" ? std::string() : path), true};
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      return {"/sys/fs/cgroup/memory" + (path == "/" ? std::string() : path), false};
    }
  }
  return v2;
}

// The least room left in the cgroup and the ones above it: the limit less
// what is charged, counting the inactive page cache (which the kernel
// reclaims before it refuses) as free.
uint64_t cgroup_room() {
  static const Cgroup cgroup = find_cgroup();
  if (cgroup.dir.empty()) return kUnlimited;
  const char* limit_file = cgroup.v2 ? "/memory.max" : "/memory.limit_in_bytes";
  const char* usage_file = cgroup.v2 ? "/memory.current" : "/memory.usage_in_bytes";
  const char* inactive_key = cgroup.v2 ? "inactive_file" : "total_inactive_file";
  const std::string root = cgroup.v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
  uint64_t room = kUnlimited;
  for (std::string dir = cgroup.dir; dir.size() >= root.size();) {
    const uint64_t limit = read_number(dir + limit_file);
    if (limit != kUnlimited) {
      const uint64_t usage = read_number(dir + usage_file);
      uint64_t inactive = 0;
      read_field((dir + "/memory.stat").c_str(), inactive_key, &inactive);
      const uint64_t charged = usage == kUnlimited ? 0 : usage - std::min(usage, inactive);
      room = std::min(room, limit > charged ? limit - charged : 0);
    }
    if (dir.size() == root.size()) break;
    dir.erase(dir.rfind('/'));
  }
  return room;
}

}  // namespace

uint64_t memory_room() {
  static const uint64_t physical =
      uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  return std::min({machine_available(physical), rlimit_room(RLIMIT_AS, "VmSize"),
                   rlimit_room(RLIMIT_DATA, "VmData"), cgroup_room()});
}

bool could_allocate(size_t bytes) {
  static const uint64_t physical =
      uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  if (bytes >= physical) return false;
  // Asked only for large blocks: reading the figures costs some tens of
  // microseconds, little beside filling 64 MiB.
  constexpr size_t kLarge = size_t{64} << 20;
  return bytes < kLarge || bytes < memory_room();
}

}  // namespace kelvastrom
