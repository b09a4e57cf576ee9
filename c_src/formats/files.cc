#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vm/nif_util.h"
#include "vm/scheduling.h"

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

FilePtr open_regular_file(const char* path, ReadStatus* why) {
  ReadStatus ignored;
  ReadStatus& status = why ? *why : ignored;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    status = ReadStatus::cannot_open;
    return FilePtr();
  }
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  FILE* f = nullptr;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    f = ::fdopen(fd, "rb");
  }
  if (!f) {
    ::close(fd);
    status = ReadStatus::cannot_size;
    return FilePtr();
  }
  status = ReadStatus::ok;
  return FilePtr(f);
}

ReadStatus read_whole_file(const char* path, MallocPtr<unsigned char>& contents, size_t& size) {
  ReadStatus status;
  FilePtr f = open_regular_file(path, &status);
  if (!f) return status;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return ReadStatus::cannot_size;
  const long end = std::ftell(f.get());
  if (end < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return ReadStatus::cannot_size;
  const size_t n = static_cast<size_t>(end);
  contents.reset(static_cast<unsigned char*>(std::malloc(n ? n : 1)));
  if (!contents) return ReadStatus::no_memory;
  if (n != 0 && std::fread(contents.get(), n, 1, f.get()) != 1) {
    contents.reset();
    return ReadStatus::cannot_read;
  }
  size = n;
  return ReadStatus::ok;
}

uint64_t file_size(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace kelvastrom
