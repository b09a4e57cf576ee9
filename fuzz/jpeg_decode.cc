// The JPEG decoder on raw bytes, as the image loaders call it on a file's
// contents (after the first byte, which chooses the request).
#include "formats/jpeg_decode.h"
#include "image_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_decode<kelvastrom::decode_jpeg>(data, size);
}
