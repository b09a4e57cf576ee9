// The BMP decoder on raw bytes, as Kelvastrom.Image calls it on a binary
// (after the first byte, which chooses the request).
#include "formats/bmp_decode.h"
#include "image_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_decode<kelvastrom::decode_bmp>(data, size);
}
