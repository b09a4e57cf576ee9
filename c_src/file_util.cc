#include <sys/stat.h>

#include "nif_util.h"

namespace kelvastrom {

ReadStatus read_whole_file(const char* path, MallocPtr<unsigned char>& contents, size_t& size) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return ReadStatus::cannot_open;
  // fopen succeeds on a directory, whose "size" from fseek/ftell is
  // meaningless: insist on a regular file before sizing it.
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return ReadStatus::cannot_size;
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

}  // namespace kelvastrom
