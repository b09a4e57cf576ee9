// Image resizing without the VM or TensorFlow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvastrom {

// Resizes `in` (in_height scanlines of in_width pixels of `channels` 8-bit
// samples) to out_height x out_width float samples by bilinear
// interpolation with half-pixel centres: TensorFlow's ResizeBilinear
// (half_pixel_centers=True, tf.image.resize's default), value for value.
// Its arithmetic is float, in the same order as TensorFlow's kernel, and
// this file is built without contracting a * b + c into one instruction,
// so that no result differs by a rounding.
void resize_bilinear(const uint8_t* in, uint32_t in_height, uint32_t in_width, uint32_t channels,
                     float* out, uint32_t out_height, uint32_t out_width);

}  // namespace kelvastrom
