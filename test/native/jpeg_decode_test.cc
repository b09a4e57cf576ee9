#include "formats/jpeg_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

using kelvastrom::decode_jpeg;
using kelvastrom::ImageRequest;
using kelvastrom::ImageResult;
using kelvastrom::ImageShape;
using kelvastrom::ImageStatus;
using kelvastrom::jpeg_scan_budget;

namespace {

// A width x height JPEG of `components` (1 or 3) encoded in memory from a
// gradient, progressive if asked.
std::vector<unsigned char> encode(unsigned width, unsigned height, int components,
                                  bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(width * components);
  while (cinfo.next_scanline < height) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = (i * 7 + cinfo.next_scanline * 3) & 0xFF;
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<unsigned char> bytes(out, out + out_size);
  std::free(out);
  return bytes;
}

// The same file with its frame header claiming width x height.
std::vector<unsigned char> claiming(std::vector<unsigned char> jpeg, unsigned width,
                                    unsigned height) {
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = height >> 8;
      jpeg[i + 6] = height & 0xFF;
      jpeg[i + 7] = width >> 8;
      jpeg[i + 8] = width & 0xFF;
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The same progressive file with its last scan (the segments from its SOS
// marker to the end marker) written `times` times: the decoder warns of the
// repeats and decodes on.
std::vector<unsigned char> last_scan_repeated(const std::vector<unsigned char>& jpeg, int times) {
  size_t sos = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) sos = i;
  }
  const size_t eoi = jpeg.size() - 2;
  std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + sos);
  for (int n = 0; n < times; ++n) out.insert(out.end(), jpeg.begin() + sos, jpeg.begin() + eoi);
  out.insert(out.end(), jpeg.begin() + eoi, jpeg.end());
  return out;
}

// Allocation callback that records its calls; null when `fail` is set.
struct Output {
  bool fail = false;
  int calls = 0;
  std::vector<unsigned char> block;
};

void* allocate(const ImageShape& shape, void* ctx) {
  Output* out = static_cast<Output*>(ctx);
  ++out->calls;
  if (out->fail) return nullptr;
  out->block.assign(shape.bytes, 0xAB);
  return out->block.data();
}

ImageRequest limited(uint64_t max_pixels) {
  ImageRequest r;
  r.max_pixels = max_pixels;
  return r;
}

ImageRequest scans_limited(uint64_t samples) {
  ImageRequest r;
  r.max_scan_samples = samples;
  return r;
}

ImageRequest covering(uint32_t height, uint32_t width) {
  ImageRequest r;
  r.min_height = height;
  r.min_width = width;
  return r;
}

ImageRequest truncation_accepted() {
  ImageRequest r;
  r.accept_truncated = true;
  return r;
}

std::vector<unsigned char> cut(std::vector<unsigned char> jpeg, size_t keep) {
  jpeg.resize(keep);
  return jpeg;
}

struct Case {
  const char* name;
  std::vector<unsigned char> file;
  ImageRequest request;
  bool alloc_fails;
  ImageStatus status;
  ImageShape shape;  // expected once the header is read
  int alloc_calls;
  uint64_t pixels = 0;      // reported for too_large
  const char* message = "";  // part of the message for invalid and too_much_work
};

TEST(DecodeJpeg, StatusSizeAndAllocation) {
  const auto colour = encode(16, 8, 3, false);
  const auto progressive = encode(16, 16, 3, true);
  const auto grey = encode(5, 3, 1, false);
  const auto big = encode(64, 48, 3, false);
  const std::vector<Case> cases = {
      {"colour", colour, {}, false, ImageStatus::ok, {8, 16, 3, 384}, 1},
      {"grey", grey, {}, false, ImageStatus::ok, {3, 5, 1, 15}, 1},
      {"progressive", progressive, limited(256), false, ImageStatus::ok, {16, 16, 3, 768}, 1},
      {"one pixel over", colour, limited(127), false, ImageStatus::too_large, {8, 16, 3, 384}, 0,
       128},
      // 3.6 GB of coefficients if the decoder were started.
      {"huge progressive claim", claiming(progressive, 30000, 40000), {}, false,
       ImageStatus::too_large, {40000, 30000, 3, 3600000000}, 0, 1200000000},
      // Within 2^31 - 1 bytes: only max_pixels refuses it.
      {"pixel limit", claiming(progressive, 20000, 20000), limited(89478485), false,
       ImageStatus::too_large, {20000, 20000, 3, 1200000000}, 0, 400000000},
      // Decoded at 1/8, the image is small; its coefficients are not.
      {"pixel limit at a smaller scale", claiming(progressive, 30000, 40000), covering(1, 1), false,
       ImageStatus::too_large, {5000, 3750, 3, 56250000}, 0, 1200000000},
      // jpeg_simple_progression writes 10 scans for colour.
      {"490 more scans", last_scan_repeated(progressive, 491), {}, false, ImageStatus::ok,
       {16, 16, 3, 768}, 1},
      // Counted before any scan is decoded: refused before the output block.
      {"491 more scans", last_scan_repeated(progressive, 492), {}, false, ImageStatus::too_much_work,
       {16, 16, 3, 768}, 0, 0, "more than 500 scans"},
      // 32 blocks in the 10 scans, 4 in each repeat of the last (luma) scan;
      // the budget of a 256-pixel limit is 64 blocks of 64 samples.
      {"scans within the budget", last_scan_repeated(progressive, 9),
       scans_limited(jpeg_scan_budget(256)), false, ImageStatus::ok, {16, 16, 3, 768}, 1},
      {"scans past the budget", last_scan_repeated(progressive, 30),
       scans_limited(jpeg_scan_budget(256)), false, ImageStatus::too_much_work, {16, 16, 3, 768}, 0,
       0, "too many times"},
      // The smallest of 1/8, 1/4, 1/2 and 1 that covers the size asked.
      {"scaled by 8", big, covering(6, 8), false, ImageStatus::ok, {6, 8, 3, 144}, 1},
      {"scaled by 4", big, covering(7, 8), false, ImageStatus::ok, {12, 16, 3, 576}, 1},
      {"scaled by 2", big, covering(1, 17), false, ImageStatus::ok, {24, 32, 3, 2304}, 1},
      {"not scaled", big, covering(25, 1), false, ImageStatus::ok, {48, 64, 3, 9216}, 1},
      {"not scaled past its size", big, covering(100, 100), false, ImageStatus::ok,
       {48, 64, 3, 9216}, 1},
      // Cut inside its image data: refused unless asked, then decoded.
      {"cut short", cut(big, big.size() * 3 / 4), {}, false, ImageStatus::invalid,
       {48, 64, 3, 9216}, 1, 0, "Premature end of JPEG file"},
      {"cut short, accepted", cut(big, big.size() * 3 / 4), truncation_accepted(), false,
       ImageStatus::ok, {48, 64, 3, 9216}, 1},
      {"no end marker", cut(big, big.size() - 2), {}, false, ImageStatus::invalid,
       {48, 64, 3, 9216}, 1, 0, "Premature end of JPEG file"},
      {"cut in its header", cut(big, 40), {}, false, ImageStatus::invalid, {}, 0, 0,
       "Premature end of JPEG file"},
      {"cut in its header, accepted", cut(big, 40), truncation_accepted(), false,
       ImageStatus::invalid, {}, 0, 0, "JPEG datastream contains no image"},
      {"no memory", colour, {}, true, ImageStatus::no_memory, {8, 16, 3, 384}, 1},
      {"zero width", claiming(colour, 0, 8), {}, false, ImageStatus::invalid, {}, 0, 0,
       "Empty JPEG image"},
      {"not a JPEG", {'P', '6', '\n', '1', ' ', '1'}, {}, false, ImageStatus::invalid, {}, 0, 0,
       "Not a JPEG file"},
      {"empty", {}, {}, false, ImageStatus::invalid, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    out.fail = c.alloc_fails;
    ImageResult result;
    EXPECT_EQ(decode_jpeg(c.file.data(), c.file.size(), c.request, allocate, &out, &result),
              c.status);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(out.calls, c.alloc_calls);
    if (c.status != ImageStatus::invalid || c.alloc_calls > 0) {
      EXPECT_EQ(result.shape.height, c.shape.height);
      EXPECT_EQ(result.shape.width, c.shape.width);
      EXPECT_EQ(result.shape.channels, c.shape.channels);
      EXPECT_EQ(result.shape.bytes, c.shape.bytes);
    }
    if (c.status == ImageStatus::too_large) {
      EXPECT_EQ(result.pixels, c.pixels);
    }
    EXPECT_NE(std::string(result.message).find(c.message), std::string::npos) << result.message;
  }
}

// The decoder's choices of colour and transform, by their samples.
TEST(DecodeJpeg, ChannelsAndTransform) {
  const auto colour = encode(64, 48, 3, false);
  const auto grey = encode(64, 48, 1, false);
  auto decoded = [](const std::vector<unsigned char>& file, ImageRequest request) {
    Output out;
    ImageResult result;
    EXPECT_EQ(decode_jpeg(file.data(), file.size(), request, allocate, &out, &result),
              ImageStatus::ok);
    return std::make_pair(result.shape, out.block);
  };
  ImageRequest as_grey, as_rgb, fast;
  as_grey.channels = 1;
  as_rgb.channels = 3;
  fast.fast_dct = true;

  const auto [grey_shape, grey_samples] = decoded(grey, {});
  const auto [rgb_shape, rgb_samples] = decoded(grey, as_rgb);
  EXPECT_EQ(rgb_shape.channels, 3u);
  ASSERT_EQ(rgb_samples.size(), grey_samples.size() * 3);
  for (size_t i = 0; i < grey_samples.size(); ++i) {
    for (int c = 0; c < 3; ++c) ASSERT_EQ(rgb_samples[3 * i + c], grey_samples[i]) << i;
  }
  EXPECT_EQ(decoded(colour, as_grey).first.channels, 1u);

  // The fast transform gives other samples than the accurate one, which is
  // the default.
  const auto accurate_samples = decoded(colour, {}).second;
  ImageRequest accurate;
  accurate.fast_dct = false;
  EXPECT_EQ(decoded(colour, accurate).second, accurate_samples);
  EXPECT_NE(decoded(colour, fast).second, accurate_samples);
}

}  // namespace
