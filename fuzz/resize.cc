// The bilinear resize on any sizes: the first bytes choose the input's and
// the output's sizes and the channels, the rest are the samples. Every
// read and write must stay inside the blocks, every value within the
// input's range.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/resize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t in_height = data[0] % 40 + 1, in_width = data[1] % 40 + 1;
  const uint32_t out_height = data[2] % 90 + 1, out_width = data[3] % 90 + 1;
  const uint32_t channels = data[4] % 4 + 1;
  std::vector<uint8_t> in(size_t{in_height} * in_width * channels);
  const size_t n = size - 5;
  for (size_t i = 0; i < in.size(); ++i) in[i] = n ? data[5 + i % n] : 0;
  std::vector<float> out(size_t{out_height} * out_width * channels);
  kelvastrom::resize_bilinear(in.data(), in_height, in_width, channels, out.data(), out_height,
                              out_width);
  for (float v : out) {
    if (!(v >= 0.0f && v <= 255.0f)) std::abort();
  }
  return 0;
}
