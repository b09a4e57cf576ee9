// The GIF decoder on raw bytes, as Kelvastrom.Image calls it on a binary
// (after the first byte, which chooses the request).
#include "formats/gif_decode.h"
#include "image_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_decode<kelvastrom::decode_gif>(data, size);
}
