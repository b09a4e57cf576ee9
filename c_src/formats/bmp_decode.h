// BMP decoding from bytes in memory: uncompressed 8-, 24- and 32-bit
// files, read as TensorFlow's decoder reads them. No VM code in here, so
// that the fuzzer and the unit tests can drive it on their own.
#pragma once

#include "formats/image.h"

namespace kelvastrom {

// Decodes `size` bytes at `data` into 8-bit samples, scanline after scanline
// from the top (bottom-up files turned over). The image's own channels are
// its bytes per pixel: 1 (the bytes as they are), 3 (B, G, R given as R, G,
// B) or 4 (B, G, R, A given as R, G, B, A). Channels 3 drops the alpha of a
// 32-bit file and repeats the sample of an 8-bit one; 1 is refused, as
// TensorFlow's decoder does, and so is a file whose size is not that of its
// header and rows.
ImageStatus decode_bmp(const unsigned char* data, size_t size, const ImageRequest& request,
                       ImageAllocator alloc, void* ctx, ImageResult* result);

}  // namespace kelvastrom
