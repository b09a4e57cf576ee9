// The body of the image decoders' fuzz targets: the first byte of the
// input chooses the request (channels, transform, scale, truncation), the
// rest is the file, decoded into an exact-size block so that
// AddressSanitizer sees any write past its end.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "formats/jpeg_decode.h"

namespace {

// 256 x 256: well above what the seeds need, low enough that a header
// claiming a large image (whose missing data the decoder fills in) costs a
// millisecond rather than a second. The refusal above it is exercised all
// the same.
constexpr uint64_t kMaxPixels = 1u << 16;

void* allocate(const kelvastrom::ImageShape& shape, void* ctx) {
  void* block = std::malloc(shape.bytes);
  *static_cast<void**>(ctx) = block;
  return block;
}

template <kelvastrom::ImageStatus (*Decode)(const unsigned char*, size_t,
                                            const kelvastrom::ImageRequest&,
                                            kelvastrom::ImageAllocator, void*,
                                            kelvastrom::ImageResult*)>
int fuzz_decode(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  kelvastrom::ImageRequest request;
  static constexpr uint32_t kChannels[4] = {0, 1, 3, 0};
  request.channels = kChannels[choice & 3];
  request.fast_dct = (choice & 4) != 0;
  request.accept_truncated = (choice & 8) != 0;
  request.min_height = request.min_width = (choice & 16) ? (choice >> 5) * 9 : 0;
  request.max_pixels = kMaxPixels;
  request.max_scan_samples = kelvastrom::jpeg_scan_budget(kMaxPixels);

  void* block = nullptr;
  kelvastrom::ImageResult result;
  const kelvastrom::ImageStatus status = Decode(data + 1, size - 1, request, allocate, &block, &result);
  if (status != result.status) std::abort();
  if (status == kelvastrom::ImageStatus::ok) {
    // What the tensor's shape is made of must describe the block exactly.
    const kelvastrom::ImageShape& shape = result.shape;
    const uint64_t pixels = uint64_t{shape.width} * shape.height;
    if (block == nullptr || pixels == 0 || pixels > kMaxPixels ||
        shape.bytes != pixels * shape.channels || shape.channels < 1 || shape.channels > 4 ||
        (request.channels != 0 && shape.channels != request.channels)) {
      std::abort();
    }
  }
  std::free(block);
  return 0;
}

}  // namespace
