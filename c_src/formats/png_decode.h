// PNG decoding from bytes in memory, with libpng. No VM code in here, so
// that the fuzzer and the unit tests can drive it on their own.
#pragma once

#include "formats/image.h"

namespace kelvastrom {

// Decodes `size` bytes at `data` into 8-bit samples, scanline after scanline
// from the top, with TensorFlow's choices (DecodePng): the image's own
// channels are 1 (grey), 2 (grey and alpha), 3 (RGB, also a palette) or 4
// (RGBA, also a palette with transparency); 16-bit samples keep their high
// byte; grey from colour is libpng's conversion with the weights 0.299,
// 0.587, 0.114; asked-for channels drop the alpha.
//
// The work is bounded by the image's size, not the file's: the size tests
// come straight after the header, compressed chunks other than the image
// data are read only up to libpng's chunk limit, and the decode stops with
// the last row, so compressed data beyond the image is never inflated.
// Nothing is written to standard error: libpng's message for a refusal is
// in result->message, and its warnings are dropped.
ImageStatus decode_png(const unsigned char* data, size_t size, const ImageRequest& request,
                       ImageAllocator alloc, void* ctx, ImageResult* result);

}  // namespace kelvastrom
