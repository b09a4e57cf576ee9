// The JPEG decode function on raw bytes, as the image loader calls it on a
// file's contents.
#include <cstdint>
#include <cstdlib>

#include "formats/jpeg_decode.h"

namespace {

// 256 x 256: well above what the seeds need, low enough that a header
// claiming a large frame (whose missing data the decoder fills in) costs a
// millisecond rather than a second. The refusal above it is exercised all
// the same.
constexpr uint64_t kMaxPixels = 1u << 16;

// An exact-size block, so that AddressSanitizer sees any write past the end.
void* allocate(const kelvastrom::JpegImage& image, void* ctx) {
  void* block = std::malloc(image.bytes);
  *static_cast<void**>(ctx) = block;
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  void* block = nullptr;
  kelvastrom::JpegImage image;
  const kelvastrom::JpegStatus status =
      kelvastrom::decode_jpeg(data, size, kMaxPixels, allocate, &block, &image);
  if (status == kelvastrom::JpegStatus::ok) {
    // What the tensor's shape is made of must describe the block exactly.
    const uint64_t pixels = uint64_t{image.width} * image.height;
    if (block == nullptr || pixels == 0 || pixels > kMaxPixels ||
        image.bytes != pixels * image.components ||
        (image.components != 1 && image.components != 3 && image.components != 4)) {
      std::abort();
    }
  }
  std::free(block);
  return 0;
}
