// Image resizing and cropping without the VM or TensorFlow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvastrom {

// 8-bit samples: `height` rows of `width` pixels of `channels` samples, each
// row `row_bytes` after the one before (more than width * channels when the
// block is a region of a larger image).
struct Pixels {
  const uint8_t* data;
  uint32_t height, width, channels;
  size_t row_bytes;
};

// Resizes `in` to out_height x out_width float samples by bilinear
// interpolation with half-pixel centres: TensorFlow's ResizeBilinear
// (half_pixel_centers=True, tf.image.resize's default), value for value.
// Its arithmetic is float, in the same order as TensorFlow's kernel, and
// this file is built without contracting a * b + c into one instruction,
// so that no result differs by a rounding.
void resize_bilinear(const Pixels& in, float* out, uint32_t out_height, uint32_t out_width);

// The same by Keys' cubic convolution (a = -0.5) without antialiasing:
// TensorFlow's ResizeBicubic (half_pixel_centers=True, what tf.image.resize
// runs for "bicubic"), value for value, its weights read from the same
// table of 1024 steps and renormalised at the borders as TensorFlow's are.
// Values may fall outside 0..255 next to sharp edges, as TensorFlow's do.
void resize_bicubic(const Pixels& in, float* out, uint32_t out_height, uint32_t out_width);

// A region of an image.
struct CropBox {
  uint32_t top, left, height, width;
};

// The largest centred region of `height` x `width` with the aspect ratio of
// target_height x target_width, computed as Keras computes it for
// `crop_to_aspect_ratio` (keras.ops.image.resize): each side from the other
// by a float32 division truncated, held to the image and to at least 1, and
// the offset half of what is left, truncated.
CropBox center_crop(uint32_t height, uint32_t width, uint32_t target_height, uint32_t target_width);

}  // namespace kelvastrom
