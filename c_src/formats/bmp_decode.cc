/*
 * Turns a BMP held in memory into rows of samples from the top down, in RGB or RGBA order for
 * colour. Header fields are read and checked first, then the image size against the request's
 * limits and the file's length against its rows; only then is the caller's allocator asked for the
 * output. Each outcome is both stored in the result and returned.
 */
#include "formats/bmp_decode.h"

#include <cstdio>
#include <cstring>

namespace kelvastrom {

namespace {

// The cast to a signed 32-bit value lets a height be negative: bytes FE FF FF FF give -2.
int64_t le32(const unsigned char* p) {
  return static_cast<int32_t>(p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                              (uint32_t{p[3]} << 24));
}

}  // namespace

ImageStatus decode_bmp(const unsigned char* data, size_t size, const ImageRequest& request,
                       ImageAllocator alloc, void* ctx, ImageResult* result) {
  // The last header byte read below is data[29], hence at least 30 bytes.
  if (size < 30 || data[0] != 'B' || data[1] != 'M') {
    return image_failure(result, ImageStatus::invalid, "not a BMP file, or its header is cut short");
  }
  const int64_t offset = le32(data + 10);
  const int64_t width = le32(data + 18);
  const int64_t signed_height = le32(data + 22);
  const int bits = data[28] | (data[29] << 8);
  const int own = bits / 8;
  char text[96];
  // The remainder test matters because the division rounds down: 12 bits would otherwise pass as
  // one byte per pixel.
  if (bits % 8 != 0 || (own != 1 && own != 3 && own != 4)) {
    std::snprintf(text, sizeof text, "BMP of %d bits per pixel; 8, 24 and 32 are read", bits);
    return image_failure(result, ImageStatus::invalid, text);
  }
  if (request.channels != 0 && request.channels != 3) {
    return image_failure(result, ImageStatus::invalid, "BMP images decode to 3 or 4 channels only");
  }
  if (width <= 0 || signed_height == 0 || offset < 0) {
    return image_failure(result, ImageStatus::invalid, "BMP header with a bad size or data offset");
  }
  // In 64 bits even -2^31 can be negated without overflow.
  const int64_t height = signed_height < 0 ? -signed_height : signed_height;
  const uint32_t channels = request.channels ? request.channels : static_cast<uint32_t>(own);
  ImageShape& shape = result->shape;
  if (width > UINT32_MAX || height > UINT32_MAX) {
    result->pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return result->status = ImageStatus::too_large;
  }
  shape.width = static_cast<uint32_t>(width);
  shape.height = static_cast<uint32_t>(height);
  shape.channels = channels;
  shape.bytes = size_t{shape.width} * shape.height * channels;
  if (check_image_size(shape.width, shape.height, channels, request, result) != ImageStatus::ok) {
    return result->status;
  }
  // Rows are padded to whole 32-bit words; the file is its header and rows,
  // nothing less and nothing more (as TensorFlow's decoder checks).
  const int64_t row_bytes = (own * width + 3) / 4 * 4;
  // At 24 bits, a width of 5 takes 15 bytes, padded to 16. This equality also keeps the row reads
  // below inside the data; an offset past the end makes the left side negative, so it cannot
  // match.
  if (static_cast<int64_t>(size) - offset != row_bytes * height) {
    std::snprintf(text, sizeof text, "BMP of %lld bytes, its header and rows need %lld",
                  static_cast<long long>(size), static_cast<long long>(offset + row_bytes * height));
    return image_failure(result, ImageStatus::invalid, text);
  }
  unsigned char* out = static_cast<unsigned char*>(alloc(shape, ctx));
  if (out == nullptr) return result->status = ImageStatus::no_memory;

  const bool top_down = signed_height < 0;
  for (int64_t y = 0; y < height; ++y) {
    // Bottom-up with height 3, y = 0 reads stored row 2. Starting afresh from row_bytes skips the
    // padding.
    const unsigned char* src = data + offset + (top_down ? y : height - 1 - y) * row_bytes;
    for (int64_t x = 0; x < width; ++x, src += own, out += channels) {
      if (own == 1) {
        std::memset(out, src[0], channels);
      } else {
        out[0] = src[2];
        out[1] = src[1];
        out[2] = src[0];
        // Four channels arise only from a 32-bit file, so src[3] belongs to this pixel.
        if (channels == 4) out[3] = src[3];
      }
    }
  }
  return result->status = ImageStatus::ok;
}

}  // namespace kelvastrom
