#include "formats/resize.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

// ---- bicubic -------------------------------------------------------------------

constexpr int64_t kCubicTableSize = 1024;

// Keys' kernel at the table's steps, computed in double and stored as float
// as TensorFlow's InitCoeffsTable computes it: entry 2i is the weight of a
// neighbour at distance i / 1024, entry 2i + 1 at distance 1 + i / 1024.
struct CubicTable {
  float coeffs[(kCubicTableSize + 1) * 2];
  CubicTable() {
    const double a = -0.5;
    for (int64_t i = 0; i <= kCubicTableSize; ++i) {
      float x = static_cast<float>(static_cast<double>(i) * 1.0 / static_cast<double>(kCubicTableSize));
      coeffs[i * 2] = static_cast<float>(((a + 2) * x - (a + 3)) * x * x + 1);
      x = static_cast<float>(x + 1.0);
      coeffs[i * 2 + 1] = static_cast<float>(((a * x - 5 * a) * x + 8 * a) * x - 4 * a);
    }
  }
};

const float* cubic_table() {
  static const CubicTable table;
  return table.coeffs;
}

// Output index i's four neighbours in an input of `in_size` and their
// weights; a neighbour outside the input has weight 0, and the others are
// scaled to sum to 1.
struct CubicTap {
  int64_t index[4];
  float weight[4];
};

int64_t bound(int64_t v, int64_t limit) { return std::min(limit - 1, std::max(int64_t{0}, v)); }

CubicTap cubic_tap(uint32_t i, float scale, uint32_t in_size) {
  const float* table = cubic_table();
  const float in = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
  const int64_t in_loc = static_cast<int64_t>(std::floor(in));
  const float delta = in - static_cast<float>(in_loc);
  const int64_t offset = lrintf(delta * static_cast<float>(kCubicTableSize));
  const float near[4] = {table[offset * 2 + 1], table[offset * 2],
                         table[(kCubicTableSize - offset) * 2],
                         table[(kCubicTableSize - offset) * 2 + 1]};
  CubicTap t;
  for (int k = 0; k < 4; ++k) {
    const int64_t at = in_loc - 1 + k;
    t.index[k] = bound(at, in_size);
    t.weight[k] = t.index[k] == at ? near[k] : 0.0f;
  }
  const float sum = t.weight[0] + t.weight[1] + t.weight[2] + t.weight[3];
  if (std::abs(sum) >= 1000.0f * std::numeric_limits<float>::min()) {
    const float one_over = 1.0f / sum;
    for (float& w : t.weight) w *= one_over;
  }
  return t;
}

float cubic_sum(const float w[4], float v0, float v1, float v2, float v3) {
  return v0 * w[0] + v1 * w[1] + v2 * w[2] + v3 * w[3];
}

}  // namespace

void resize_bilinear(const Pixels& in, float* out, uint32_t out_height, uint32_t out_width) {
  const uint32_t channels = in.channels;
  const float y_scale = static_cast<float>(in.height) / static_cast<float>(out_height);
  const float x_scale = static_cast<float>(in.width) / static_cast<float>(out_width);
  // The columns' taps, the same for every row: computed once when there is
  // room for them (floor and ceil are calls), else for each pixel.
  std::unique_ptr<Tap[]> columns(new (std::nothrow) Tap[out_width]);
  if (columns) {
    for (uint32_t x = 0; x < out_width; ++x) columns[x] = tap(x, x_scale, in.width);
  }
  for (uint32_t y = 0; y < out_height; ++y) {
    const Tap ty = tap(y, y_scale, in.height);
    const uint8_t* top_row = in.data + ty.lower * in.row_bytes;
    const uint8_t* bottom_row = in.data + ty.upper * in.row_bytes;
    for (uint32_t x = 0; x < out_width; ++x) {
      const Tap tx = columns ? columns[x] : tap(x, x_scale, in.width);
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

// Each output sample is the column sums of its four rows, then the sum of
// those four across, in TensorFlow's order (its kernel caches column sums
// between neighbouring outputs, which changes no value).
void resize_bicubic(const Pixels& in, float* out, uint32_t out_height, uint32_t out_width) {
  const uint32_t channels = in.channels;
  const float y_scale = static_cast<float>(in.height) / static_cast<float>(out_height);
  const float x_scale = static_cast<float>(in.width) / static_cast<float>(out_width);
  std::unique_ptr<CubicTap[]> columns(new (std::nothrow) CubicTap[out_width]);
  if (columns) {
    for (uint32_t x = 0; x < out_width; ++x) columns[x] = cubic_tap(x, x_scale, in.width);
  }
  for (uint32_t y = 0; y < out_height; ++y) {
    const CubicTap ty = cubic_tap(y, y_scale, in.height);
    const uint8_t* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = in.data + ty.index[k] * in.row_bytes;
    for (uint32_t x = 0; x < out_width; ++x) {
      const CubicTap tx = columns ? columns[x] : cubic_tap(x, x_scale, in.width);
      for (uint32_t c = 0; c < channels; ++c) {
        float column[4];
        for (int k = 0; k < 4; ++k) {
          const size_t at = static_cast<size_t>(tx.index[k]) * channels + c;
          column[k] = cubic_sum(ty.weight, rows[0][at], rows[1][at], rows[2][at], rows[3][at]);
        }
        *out++ = cubic_sum(tx.weight, column[0], column[1], column[2], column[3]);
      }
    }
  }
}

CropBox center_crop(uint32_t height, uint32_t width, uint32_t target_height, uint32_t target_width) {
  auto side = [](uint64_t other, uint32_t target_this, uint32_t target_other, uint32_t limit) {
    const float exact = static_cast<float>(other * target_this) / static_cast<float>(target_other);
    const double bounded = std::min(static_cast<double>(exact), static_cast<double>(limit));
    return std::max(static_cast<uint32_t>(bounded), uint32_t{1});
  };
  CropBox box;
  box.height = side(width, target_height, target_width, height);
  box.width = side(height, target_width, target_height, width);
  box.top = static_cast<uint32_t>(static_cast<float>(height - box.height) / 2.0f);
  box.left = static_cast<uint32_t>(static_cast<float>(width - box.width) / 2.0f);
  return box;
}

}  // namespace kelvastrom
