#include "formats/jpeg_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

using kelvastrom::decode_jpeg;
using kelvastrom::JpegImage;
using kelvastrom::JpegStatus;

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

void* allocate(const JpegImage& image, void* ctx) {
  Output* out = static_cast<Output*>(ctx);
  ++out->calls;
  if (out->fail) return nullptr;
  out->block.assign(image.bytes, 0xAB);
  return out->block.data();
}

struct Case {
  const char* name;
  std::vector<unsigned char> file;
  uint64_t max_pixels;
  bool alloc_fails;
  JpegStatus status;
  JpegImage image;  // expected once the header is read
  int alloc_calls;
};

TEST(DecodeJpeg, StatusSizeAndAllocation) {
  const auto colour = encode(16, 8, 3, false);
  const auto progressive = encode(16, 16, 3, true);
  const auto grey = encode(5, 3, 1, false);
  const std::vector<Case> cases = {
      {"colour", colour, UINT64_MAX, false, JpegStatus::ok, {16, 8, 3, 384}, 1},
      {"grey", grey, UINT64_MAX, false, JpegStatus::ok, {5, 3, 1, 15}, 1},
      {"progressive", progressive, 256, false, JpegStatus::ok, {16, 16, 3, 768}, 1},
      {"one pixel over", colour, 127, false, JpegStatus::too_large, {16, 8, 3, 384}, 0},
      // 3.6 GB of coefficients if the decoder were started.
      {"huge progressive claim",
       claiming(progressive, 30000, 40000),
       UINT64_MAX,
       false,
       JpegStatus::too_large,
       {30000, 40000, 3, 3600000000},
       0},
      // Within 2^31 - 1 bytes: only max_pixels refuses it.
      {"pixel limit",
       claiming(progressive, 20000, 20000),
       89478485,
       false,
       JpegStatus::too_large,
       {20000, 20000, 3, 1200000000},
       0},
      // jpeg_simple_progression writes 10 scans for colour.
      {"490 more scans",
       last_scan_repeated(progressive, 491),
       UINT64_MAX,
       false,
       JpegStatus::ok,
       {16, 16, 3, 768},
       1},
      {"491 more scans",
       last_scan_repeated(progressive, 492),
       UINT64_MAX,
       false,
       JpegStatus::too_many_scans,
       {16, 16, 3, 768},
       1},
      {"no memory", colour, UINT64_MAX, true, JpegStatus::no_memory, {16, 8, 3, 384}, 1},
      {"zero width", claiming(colour, 0, 8), UINT64_MAX, false, JpegStatus::invalid, {}, 0},
      {"not a JPEG",
       {'P', '6', '\n', '1', ' ', '1'},
       UINT64_MAX,
       false,
       JpegStatus::invalid,
       {},
       0},
      {"empty", {}, UINT64_MAX, false, JpegStatus::invalid, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    out.fail = c.alloc_fails;
    JpegImage image;
    EXPECT_EQ(decode_jpeg(c.file.data(), c.file.size(), c.max_pixels, allocate, &out, &image),
              c.status);
    EXPECT_EQ(out.calls, c.alloc_calls);
    if (c.status != JpegStatus::invalid) {
      EXPECT_EQ(image.width, c.image.width);
      EXPECT_EQ(image.height, c.image.height);
      EXPECT_EQ(image.components, c.image.components);
      EXPECT_EQ(image.bytes, c.image.bytes);
    }
  }
}

}  // namespace
