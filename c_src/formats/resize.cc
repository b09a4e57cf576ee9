#include "formats/resize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace kelvastrom {

namespace {

// Where output index i samples an input of `in_size`: the two neighbours
// and the weight of the upper one.
struct Tap {
  int64_t lower, upper;
  float lerp;
};

Tap tap(uint32_t i, float scale, uint32_t in_size) {
  const float in = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
  const float in_floor = std::floor(in);
  Tap t;
  t.lower = std::max(static_cast<int64_t>(in_floor), int64_t{0});
  t.upper = std::min(static_cast<int64_t>(std::ceil(in)), static_cast<int64_t>(in_size) - 1);
  t.lerp = in - in_floor;
  return t;
}

}  // namespace

void resize_bilinear(const uint8_t* in, uint32_t in_height, uint32_t in_width, uint32_t channels,
                     float* out, uint32_t out_height, uint32_t out_width) {
  const float y_scale = static_cast<float>(in_height) / static_cast<float>(out_height);
  const float x_scale = static_cast<float>(in_width) / static_cast<float>(out_width);
  const size_t row = size_t{in_width} * channels;
  // The columns' taps, the same for every row: computed once when there is
  // room for them (floor and ceil are calls), else for each pixel.
  std::unique_ptr<Tap[]> columns(new (std::nothrow) Tap[out_width]);
  if (columns) {
    for (uint32_t x = 0; x < out_width; ++x) columns[x] = tap(x, x_scale, in_width);
  }
  for (uint32_t y = 0; y < out_height; ++y) {
    const Tap ty = tap(y, y_scale, in_height);
    const uint8_t* top_row = in + ty.lower * row;
    const uint8_t* bottom_row = in + ty.upper * row;
    for (uint32_t x = 0; x < out_width; ++x) {
      const Tap tx = columns ? columns[x] : tap(x, x_scale, in_width);
      const uint8_t* tl = top_row + tx.lower * channels;
      const uint8_t* tr = top_row + tx.upper * channels;
      const uint8_t* bl = bottom_row + tx.lower * channels;
      const uint8_t* br = bottom_row + tx.upper * channels;
      for (uint32_t c = 0; c < channels; ++c) {
        const float top = static_cast<float>(tl[c]) +
                          (static_cast<float>(tr[c]) - static_cast<float>(tl[c])) * tx.lerp;
        const float bottom = static_cast<float>(bl[c]) +
                             (static_cast<float>(br[c]) - static_cast<float>(bl[c])) * tx.lerp;
        *out++ = top + (bottom - top) * ty.lerp;
      }
    }
  }
}

}  // namespace kelvastrom
