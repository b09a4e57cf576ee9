// What every image decoder of formats/ shares: the request, the decoded
// image's shape, the output block's allocator and the outcome. No VM code
// and no TensorFlow here, so that the decoders build alone for the unit
// tests and the fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvastrom {

// Most bytes of decoded samples a decode gives: their count fits a signed
// 32-bit integer.
constexpr uint64_t kMaxImageBytes = 2147483647ULL;  // 2^31 - 1

// The pixel limit of the loaders that take no limit from their caller:
// Pillow's (Image.MAX_IMAGE_PIXELS), a 24-bit image of 256 MiB.
constexpr uint64_t kDefaultMaxPixels = 89478485;

enum class ImageStatus {
  ok,
  invalid,    // not of the format, damaged, a feature the decoder lacks: see `message`
  too_large,  // more pixels than the request allows (`pixels` says how many), or
              // more than kMaxImageBytes of samples
  too_much_work,  // work out of proportion to the image (a JPEG's scans): see `message`
  no_memory,      // the output block or the decoder's own memory could not be had
};

struct ImageRequest {
  // 0: the image's own channels; 1: grey; 3: RGB.
  uint32_t channels = 0;
  // Largest width * height of the image and of each part decoded for it
  // (a GIF's frames).
  uint64_t max_pixels = UINT64_MAX;

  // JPEG only.
  // The fast integer transform (libjpeg's JDCT_IFAST) in place of the
  // accurate one (JDCT_ISLOW).
  bool fast_dct = false;
  // Decode at the smallest of the DCT scales 1/8, 1/4, 1/2 and 1 that still
  // gives at least this height and width (0, 0: full size).
  uint32_t min_height = 0;
  uint32_t min_width = 0;
  // A file cut short decodes, its missing part filled in as the decoder
  // does (grey), instead of being refused.
  bool accept_truncated = false;
  // Samples the scans of a multi-scan file may pass over, all scans
  // together (UINT64_MAX: no budget but the scan count's).
  uint64_t max_scan_samples = UINT64_MAX;
};

// The decoded image: `height` scanlines of `width` pixels of `channels`
// samples each, one byte per sample.
struct ImageShape {
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channels = 0;
  size_t bytes = 0;  // height * width * channels
};

// Gives the block the samples are decoded into (shape.bytes long), or null if
// there is no memory for it. Called at most once per decode, after every
// size test and before any image data is decoded. The block stays the
// caller's whatever the decode's outcome.
using ImageAllocator = void* (*)(const ImageShape& shape, void* ctx);

constexpr size_t kImageMessageLength = 200;

struct ImageResult {
  ImageStatus status = ImageStatus::invalid;
  // Filled in as soon as the header is read, so that a refusal as too_large
  // says how large the image is.
  ImageShape shape;
  // The width * height refused as too_large (the image's or one frame's).
  uint64_t pixels = 0;
  // The decoder's own words for invalid and too_much_work, NUL-terminated.
  char message[kImageMessageLength] = {};
};

// Writes `text` into result->message (cut to fit) and gives `status`.
ImageStatus image_failure(ImageResult* result, ImageStatus status, const char* text);

// The pixel and byte tests every decoder makes once the size is known:
// too_large (with result->pixels) or ok.
ImageStatus check_image_size(uint64_t width, uint64_t height, uint64_t channels,
                             const ImageRequest& request, ImageResult* result);

}  // namespace kelvastrom
