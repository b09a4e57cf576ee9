// JPEG decoding from bytes in memory, with libjpeg-turbo. No VM code in
// here, so that the fuzzer and the unit tests can drive it on their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvastrom {

enum class JpegStatus {
  ok,
  invalid,         // not a JPEG, damaged headers or markers, a feature the decoder lacks
  too_large,       // more pixels than the caller allows, or more than kMaxJpegBytes of samples
  no_memory,       // the output block or the decoder's own memory could not be had
  too_many_scans,  // a progressive file of more than kMaxJpegScans scans
};

// Most bytes of decoded samples a decode gives: their count fits a signed
// 32-bit integer.
constexpr uint64_t kMaxJpegBytes = 2147483647ULL;  // 2^31 - 1

// Most scans a progressive file may have: TurboJPEG's limit when asked to
// limit them (TJFLAG_LIMITSCANS); encoders write about ten. Each scan costs a
// pass over every block of the image however few bytes it has, so a small
// file of thousands of near-empty scans would otherwise keep the decoder
// busy for minutes.
constexpr int kMaxJpegScans = 500;

// The decoded image's size, known once the header has been read.
struct JpegImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t components = 0;  // 3 for colour (R, G, B), 1 for greyscale, 4 for CMYK
  size_t bytes = 0;         // width * height * components
};

// Gives the block the samples are decoded into (image.bytes long), or null
// if there is no memory for it. Called at most once per decode, after the
// size test and before any image data is decoded. The block stays the
// caller's whatever the decode's outcome.
using JpegAllocator = void* (*)(const JpegImage& image, void* ctx);

// Decodes `size` bytes at `data` with libjpeg's default settings (8-bit
// samples at full size, colour as R, G, B). The samples run scanline after
// scanline from the top, each pixel's components together. `*image` is
// filled in as soon as the header is read, so a refusal as too_large says
// how large the image is.
//
// The size test comes straight after the header, before the decoder sets up
// for the image data: a progressive file allocates buffers for every
// coefficient of the image there, so a tiny file that claims a huge frame
// costs nothing. `max_pixels` is the caller's limit on width * height.
//
// Damaged image data that the decoder works past (a file cut short, say) is
// not an error: the decode goes on as djpeg's does, and the decoder's first
// warning is written to standard error.
JpegStatus decode_jpeg(const unsigned char* data, size_t size, uint64_t max_pixels,
                       JpegAllocator alloc, void* ctx, JpegImage* image);

}  // namespace kelvastrom
