// GIF decoding from bytes in memory: the first frame, with giflib. No VM
// code in here, so that the fuzzer and the unit tests can drive it on
// their own.
#pragma once

#include "formats/image.h"

namespace kelvastrom {

// What the blocks of a GIF file say before any image data is decompressed.
struct GifLayout {
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
  uint32_t frames = 0;
  // The first frame's place on the screen.
  uint32_t left = 0, top = 0, width = 0, height = 0;
  // The largest width * height of any frame.
  uint64_t largest_frame = 0;
};

// Walks the blocks of the whole file, skipping their data: ok with the
// layout, or invalid (with the reason in result->message) for a file that
// is no GIF, is cut short, or holds no frame.
ImageStatus read_gif_layout(const unsigned char* data, size_t size, GifLayout* layout,
                            ImageResult* result);

// Decodes the first frame of the GIF file into R, G, B samples, scanline
// after scanline from the top, on a canvas of the logical screen made large
// enough to hold that frame; what the frame leaves uncovered, and its
// transparent pixels, are black (TensorFlow's choice). Channels 0 and 3
// give this; 1 is refused, as TensorFlow's decoder does.
//
// Every frame, and the canvas, is held to request.max_pixels before
// anything is decompressed; only the first frame is decompressed. Nothing
// is written to standard error.
ImageStatus decode_gif(const unsigned char* data, size_t size, const ImageRequest& request,
                       ImageAllocator alloc, void* ctx, ImageResult* result);

}  // namespace kelvastrom
