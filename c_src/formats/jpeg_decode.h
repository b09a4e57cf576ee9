// JPEG decoding from bytes in memory, with libjpeg-turbo. No VM code in
// here, so that the fuzzer and the unit tests can drive it on their own.
#pragma once

#include "formats/image.h"

namespace kelvastrom {

// Most scans a progressive file may have: TurboJPEG's limit when asked to
// limit them (TJFLAG_LIMITSCANS); encoders write about ten.
constexpr int kMaxJpegScans = 500;

// Each scan of a multi-scan file is a pass over every block of the
// components it holds, however few bytes it has, so a small file of many
// near-empty scans over a large frame keeps the decoder busy for long. The
// scans may pass over at most this many samples per pixel of the caller's
// pixel limit, all scans together: 16 passes over a grey image at the
// limit, 5 1/3 over a colour one. libjpeg's progressive script passes over
// 6 samples per pixel of a grey image, 8 of 4:2:0 colour and 14 of 4:4:4.
constexpr uint64_t kJpegScanSamplesPerPixel = 16;

// The scan budget (ImageRequest::max_scan_samples) that goes with a pixel
// limit.
inline uint64_t jpeg_scan_budget(uint64_t max_pixels) {
  return max_pixels > UINT64_MAX / kJpegScanSamplesPerPixel ? UINT64_MAX
                                                            : max_pixels * kJpegScanSamplesPerPixel;
}

// Decodes `size` bytes at `data` into 8-bit samples, scanline after scanline
// from the top, each pixel's samples together: R, G, B for colour, one
// sample for grey, C, M, Y, K for a CMYK file decoded with its own channels
// (request.channels 0). Colour as grey is libjpeg's conversion; CMYK as RGB
// is TensorFlow's (DecodeJpeg), and CMYK as grey is refused, as there.
//
// The size tests come straight after the header, before the decoder sets up
// for the image data: a progressive file allocates buffers for every
// coefficient of the image there, so a tiny file that claims a huge frame
// costs nothing. Nothing is written to standard error: the decoder's message
// for a refusal is in result->message, and warnings on damaged data that the
// decoder works past are dropped, except that the end of the data before the
// image's end (a file cut short) refuses the file unless
// request.accept_truncated is set.
ImageStatus decode_jpeg(const unsigned char* data, size_t size, const ImageRequest& request,
                        ImageAllocator alloc, void* ctx, ImageResult* result);

}  // namespace kelvastrom
