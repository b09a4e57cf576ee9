/*
 * Words the outcome of a refused decode and holds the size test that compares an image with the
 * caller's pixel limit and the fixed byte limit.
 */
#include "formats/image.h"

#include <cstring>

namespace kelvastrom {

ImageStatus image_failure(ImageResult* result, ImageStatus status, const char* text) {
  // strncpy writes no terminator when the text fills all 199 bytes, hence the next line.
  std::strncpy(result->message, text, kImageMessageLength - 1);
  result->message[kImageMessageLength - 1] = '\0';
  return result->status = status;
}

ImageStatus check_image_size(uint64_t width, uint64_t height, uint64_t channels,
                             const ImageRequest& request, ImageResult* result) {
  // Each factor is below 2^32, so neither product overflows before the test.
  const uint64_t pixels = width * height;
  if (pixels == 0) return image_failure(result, ImageStatus::invalid, "image of no pixels");
  if (pixels > request.max_pixels || pixels > kMaxImageBytes ||
      pixels * channels > kMaxImageBytes) {
    result->pixels = pixels;
    return result->status = ImageStatus::too_large;
  }
  // result->status is left as it was.
  return ImageStatus::ok;
}

}  // namespace kelvastrom
