// Files and C blocks without the VM: owners for FILE and malloc blocks, and
// the reads every loader shares. No erl_nif.h and no TensorFlow here, so the
// parsers that use it build alone (tests, fuzzers, benchmarks).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace kelvastrom {

struct CFree {
  void operator()(void* p) const { std::free(p); }
};
// A block from malloc, returned with free.
template <typename T>
using MallocPtr = std::unique_ptr<T, CFree>;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// True if the text after the path's last dot is exactly `extension` and that
// dot is not the path's first character. Looks at the whole path, not only
// its last component, and never touches the file system.
inline bool has_extension(const char* path, const char* extension) {
  const char* dot = std::strrchr(path, '.');
  return dot != nullptr && dot != path && std::strcmp(dot + 1, extension) == 0;
}

enum class ReadStatus { ok, cannot_open, cannot_size, cannot_read, no_memory };

// Opens a regular file for reading ("rb"); null for anything else. Its
// type is looked at before the open, and the open does not block, so a
// FIFO (which would wait for a writer) or a device such as /dev/zero (which
// never ends) is refused before it can hold the calling scheduler. `why`,
// if given, tells a path that cannot be opened (cannot_open) from one that
// is no regular file (cannot_size), and `open_error`, if given, gets the
// errno of a failed look or open.
FilePtr open_regular_file(const char* path, ReadStatus* why = nullptr, int* open_error = nullptr);

// Reads a regular file whole, in one fread, into a malloc block of its exact
// size (at least one byte, so an empty file still gets a block). Anything
// that is not a regular file (a directory, a FIFO) cannot be sized.
// `open_error` as for open_regular_file.
ReadStatus read_whole_file(const char* path, MallocPtr<unsigned char>& contents, size_t& size,
                           int* open_error = nullptr);

// The name Erlang gives an errno value, as file:open/2 reports it (enoent,
// eacces, ...); "unknown" for values it has none for here.
const char* posix_error_name(int error);

// The first path under the folder `dir` (its files, and those of its
// folders, to a depth of 8) that is neither a folder nor a regular file (a
// FIFO, a device, a socket), found before anything there is opened; empty
// if there is none. Links are followed; a dangling one is left to whoever
// opens it.
std::string first_irregular_file(const std::string& dir);

// The size of the regular file at `path` in bytes; 0 if it cannot be looked
// at (the caller then fails where it is, quickly).
uint64_t file_size(const char* path);

}  // namespace kelvastrom
