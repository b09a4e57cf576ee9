/*
 * Reads files through POSIX and stdio, refusing whatever stat does not call a regular file.
 * read_whole_file gets its stream from open_regular_file, hands on the status of a failed open,
 * and then sizes the stream by seeking. The folder search runs on stat alone and opens nothing but
 * directories. No state is shared between calls.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/files.h"

namespace kelvastrom {

FilePtr open_regular_file(const char* path, ReadStatus* why, int* open_error) {
  ReadStatus ignored;
  ReadStatus& status = why ? *why : ignored;
  // Looked at before it is opened (opening some devices does something),
  // and again once open, in case the path was replaced meanwhile.
  struct stat before;
  if (::stat(path, &before) != 0) {
    if (open_error) *open_error = errno;
    status = ReadStatus::cannot_open;
    return FilePtr();
  }
  if (!S_ISREG(before.st_mode)) {
    status = ReadStatus::cannot_size;
    return FilePtr();
  }
  // If a FIFO takes the path's place after the stat above, O_NONBLOCK lets this open return at
  // once, and the fstat below then refuses it.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (open_error) *open_error = errno;
    status = ReadStatus::cannot_open;
    return FilePtr();
  }
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  FILE* f = nullptr;
  // Reads should block as usual, so the flag is cleared once the type is confirmed.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    f = ::fdopen(fd, "rb");
  }
  // Without a stream nothing owns fd yet, so it is closed by hand; after a successful fdopen,
  // fclose does that.
  if (!f) {
    ::close(fd);
    status = ReadStatus::cannot_size;
    return FilePtr();
  }
  status = ReadStatus::ok;
  return FilePtr(f);
}

ReadStatus read_whole_file(const char* path, MallocPtr<unsigned char>& contents, size_t& size,
                           int* open_error) {
  ReadStatus status;
  FilePtr f = open_regular_file(path, &status, open_error);
  if (!f) return status;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return ReadStatus::cannot_size;
  const long end = std::ftell(f.get());
  if (end < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return ReadStatus::cannot_size;
  const size_t n = static_cast<size_t>(end);
  // malloc(0) may return null, which would pass for no_memory, so an empty file asks for one byte.
  contents.reset(static_cast<unsigned char*>(std::malloc(n ? n : 1)));
  if (!contents) return ReadStatus::no_memory;
  // Asking for one item of n bytes makes a short read return 0, so a file that shrank since the
  // seek gives cannot_read. size is set only on success.
  if (n != 0 && std::fread(contents.get(), n, 1, f.get()) != 1) {
    contents.reset();
    return ReadStatus::cannot_read;
  }
  size = n;
  return ReadStatus::ok;
}

namespace {

// Depth-first search in readdir's order. The budget is one counter shared by the whole recursion,
// not one per folder.
std::string irregular_below(const std::string& dir, int depth, size_t* budget) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::string();
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // A folder of a million entries is no model: what is past the budget
    // is left unlooked at.
    if (*budget == 0) return std::string();
    --*budget;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) return path;
    // At depth 0 a folder's entries are still looked at, but its subfolders are not entered.
    if (depth > 0) {
      std::string found = irregular_below(path, depth - 1, budget);
      if (!found.empty()) return found;
    }
  }
  return std::string();
}

}  // namespace

std::string first_irregular_file(const std::string& dir) {
  size_t budget = 100000;
  return irregular_below(dir, 8, &budget);
}

// An empty regular file gives 0 too, the same as a failed look.
uint64_t file_size(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

const char* posix_error_name(int error) {
  // What open(2) can fail with.
  static const struct {
    int error;
    const char* name;
  } kNames[] = {
      {EACCES, "eacces"},   {EBUSY, "ebusy"},         {EFBIG, "efbig"},   {EINTR, "eintr"},
      {EINVAL, "einval"},   {EIO, "eio"},             {EISDIR, "eisdir"}, {ELOOP, "eloop"},
      {EMFILE, "emfile"},   {ENAMETOOLONG, "enametoolong"}, {ENFILE, "enfile"},
      {ENODEV, "enodev"},   {ENOENT, "enoent"},       {ENOMEM, "enomem"}, {ENOTDIR, "enotdir"},
      {ENXIO, "enxio"},     {EOVERFLOW, "eoverflow"}, {EPERM, "eperm"},   {EROFS, "erofs"},
      {ETXTBSY, "etxtbsy"}, {EAGAIN, "eagain"},
  };
  for (const auto& n : kNames) {
    if (n.error == error) return n.name;
  }
  return "unknown";
}

}  // namespace kelvastrom
