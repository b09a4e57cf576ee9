// The bilinear and bicubic resizes and the centre crop on any sizes: the
// first bytes choose the input's and the output's sizes, the channels and
// whether the input is a centred region of a larger block, the rest are
// the samples. Every read and write must stay inside the blocks; bilinear
// values stay within the input's range, bicubic ones within what Keys'
// kernel can overshoot next to edges (well under 30% of the range).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/resize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint32_t in_height = data[0] % 40 + 1, in_width = data[1] % 40 + 1;
  const uint32_t out_height = data[2] % 90 + 1, out_width = data[3] % 90 + 1;
  const uint32_t channels = data[4] % 4 + 1;
  const bool crop = data[5] & 1;
  std::vector<uint8_t> in(size_t{in_height} * in_width * channels);
  const size_t n = size - 6;
  for (size_t i = 0; i < in.size(); ++i) in[i] = n ? data[6 + i % n] : 0;
  const size_t row_bytes = size_t{in_width} * channels;
  kelvastrom::CropBox box{0, 0, in_height, in_width};
  if (crop) {
    box = kelvastrom::center_crop(in_height, in_width, out_height, out_width);
    if (box.height < 1 || box.width < 1 || box.top + box.height > in_height ||
        box.left + box.width > in_width) {
      std::abort();
    }
  }
  const kelvastrom::Pixels pixels{in.data() + box.top * row_bytes + size_t{box.left} * channels,
                                  box.height, box.width, channels, row_bytes};
  std::vector<float> out(size_t{out_height} * out_width * channels);
  kelvastrom::resize_bilinear(pixels, out.data(), out_height, out_width);
  for (float v : out) {
    if (!(v >= 0.0f && v <= 255.0f)) std::abort();
  }
  kelvastrom::resize_bicubic(pixels, out.data(), out_height, out_width);
  for (float v : out) {
    if (!(v >= -255.0f * 0.3f && v <= 255.0f * 1.3f)) std::abort();
  }
  return 0;
}
