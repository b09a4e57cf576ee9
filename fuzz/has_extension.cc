// The path extension test of the file loaders, against a plain reading of
// its contract: the text after the path's last dot is exactly the
// extension, and that dot is not the path's first character.
//
// Input: an extension, a NUL byte, then the path. The path is cut at its
// first NUL byte, as the loaders' copy of a binary path is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, '\0', size);
  if (nul == nullptr) return 0;
  const std::string extension(bytes, static_cast<const char*>(nul) - bytes);
  // Exact-size copies, so that AddressSanitizer sees a read past either end.
  const std::string rest(static_cast<const char*>(nul) + 1, bytes + size);
  const std::string path_text = rest.substr(0, rest.find('\0'));
  char* path = static_cast<char*>(std::malloc(path_text.size() + 1));
  std::memcpy(path, path_text.c_str(), path_text.size() + 1);
  char* ext = static_cast<char*>(std::malloc(extension.size() + 1));
  std::memcpy(ext, extension.c_str(), extension.size() + 1);

  const size_t dot = path_text.rfind('.');
  const bool expected = dot != std::string::npos && dot != 0 &&
                        path_text.compare(dot + 1, std::string::npos, extension) == 0;
  if (kelvastrom::has_extension(path, ext) != expected) std::abort();

  std::free(path);
  std::free(ext);
  return 0;
}
