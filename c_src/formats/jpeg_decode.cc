#include "formats/jpeg_decode.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <algorithm>
#include <cstdio>
#include <cstring>
// setjmp is the only way back out of libjpeg's error exit short of ending
// the process.
#include <csetjmp>

#include <jerror.h>
#include <jpeglib.h>

namespace kelvastrom {

namespace {

// libjpeg's standard error manager with a way back to the decode that is
// running and the result that a failure is written to. `pub` comes first so
// that libjpeg's pointer to the manager is a pointer to the whole record.
struct DecoderErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf back_to_decoder;
  ImageResult* result;
  bool accept_truncated;
};

// How a decode left through the jump.
enum Exit { kError = 1, kTruncated, kScanWork };

DecoderErrorManager* manager(j_common_ptr cinfo) {
  return reinterpret_cast<DecoderErrorManager*>(cinfo->err);
}

[[noreturn]] void fail(j_common_ptr cinfo, Exit why) {
  DecoderErrorManager* err = manager(cinfo);
  (*cinfo->err->format_message)(cinfo, err->result->message);
  std::longjmp(err->back_to_decoder, why);
}

// In place of the standard error_exit, which prints the message and ends
// the process.
[[noreturn]] void error_exit(j_common_ptr cinfo) { fail(cinfo, kError); }

// In place of the standard emit_message, which prints the first warning of
// a decode (and traces, if asked) to standard error. The end of the data
// before the image's end is a failure unless the caller accepts it; the
// other warnings (corrupt data the decoder works past) are dropped.
void emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF && !manager(cinfo)->accept_truncated) {
    fail(cinfo, kTruncated);
  }
}

void output_message(j_common_ptr) {}

// The scans seen so far and the samples they pass over.
struct ScanMonitor {
  jpeg_progress_mgr pub;  // first, as for the error manager
  int scan = 0;
  uint64_t samples = 0;
  uint64_t budget = UINT64_MAX;
};

[[noreturn]] void scan_failure(j_common_ptr cinfo, const char* text) {
  DecoderErrorManager* err = manager(cinfo);
  image_failure(err->result, ImageStatus::too_much_work, text);
  std::longjmp(err->back_to_decoder, kScanWork);
}

// Called by the decoder before each row of blocks it reads, and so once a
// new scan's header has been read: counts the scan and the samples it will
// pass over, and ends the decode past either limit.
void monitor_scans(j_common_ptr common) {
  j_decompress_ptr cinfo = reinterpret_cast<j_decompress_ptr>(common);
  ScanMonitor* mon = reinterpret_cast<ScanMonitor*>(cinfo->progress);
  if (cinfo->input_scan_number == mon->scan) return;
  mon->scan = cinfo->input_scan_number;
  if (mon->scan > kMaxJpegScans) scan_failure(common, "more than 500 scans (progressive JPEG)");
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[i];
    blocks += uint64_t{comp->width_in_blocks} * comp->height_in_blocks;
  }
  mon->samples += blocks * DCTSIZE2;
  if (mon->samples > mon->budget) {
    scan_failure(common, "scans passing over the image too many times (progressive JPEG)");
  }
}

// The blocks that the scan header at `p` (its length field) passes over, or
// 0 if it names no component of the frame.
uint64_t scan_blocks(const jpeg_decompress_struct& cinfo, const unsigned char* p, size_t left) {
  if (left < 3) return 0;
  const unsigned count = p[2];
  if (left < 3 + 2 * size_t{count}) return 0;
  uint64_t blocks = 0;
  for (unsigned i = 0; i < count; ++i) {
    const int id = p[3 + 2 * i];
    for (int c = 0; c < cinfo.num_components; ++c) {
      const jpeg_component_info& comp = cinfo.comp_info[c];
      if (comp.component_id == id) blocks += uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
    }
  }
  return blocks;
}

// The scans still to come, counted before any of them is decoded: from where
// the header left the source (the first scan's data) to the end marker,
// skipping entropy-coded data (where a 0xFF byte is followed by 0x00 or a
// restart marker) and the other segments by their lengths, as the decoder
// reads them. False, with the failure in `result`, if the scans together
// are past either limit: a file of many near-empty scans is refused at once
// instead of after the decoder has passed over the image for each of them.
bool scans_within_limits(const jpeg_decompress_struct& cinfo, const ImageRequest& request,
                         ImageResult* result) {
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo.comps_in_scan; ++i) {
    blocks += uint64_t{cinfo.cur_comp_info[i]->width_in_blocks} * cinfo.cur_comp_info[i]->height_in_blocks;
  }
  int scans = 1;
  const unsigned char* p = cinfo.src->next_input_byte;
  const unsigned char* const end = p + cinfo.src->bytes_in_buffer;
  while (p + 1 < end) {
    p = static_cast<const unsigned char*>(std::memchr(p, 0xFF, end - p));
    if (p == nullptr || p + 1 >= end) break;
    const unsigned marker = p[1];
    if (marker == 0x00 || marker == 0xFF || marker == 0x01 || marker == 0xD8 ||
        (marker >= 0xD0 && marker <= 0xD7)) {
      // Stuffing, fill bytes, markers without a length.
      p += marker == 0xFF ? 1 : 2;
      continue;
    }
    if (marker == 0xD9 || p + 4 > end) break;  // the end of the image or of the data
    if (marker == 0xDA) {
      ++scans;
      blocks += scan_blocks(cinfo, p + 2, end - (p + 2));
    }
    // Past the segment; a scan's data follows its header.
    p += 2 + ((size_t{p[2]} << 8) | p[3]);
  }
  if (scans > kMaxJpegScans) {
    image_failure(result, ImageStatus::too_much_work, "more than 500 scans (progressive JPEG)");
    return false;
  }
  if (blocks > request.max_scan_samples / DCTSIZE2) {
    image_failure(result, ImageStatus::too_much_work,
                  "scans passing over the image too many times (progressive JPEG)");
    return false;
  }
  return true;
}

// The smallest of libjpeg-turbo's fast scales (1/8, 1/4, 1/2) that still
// gives at least the size asked; 1 when none does.
unsigned scale_denominator(const jpeg_decompress_struct& cinfo, const ImageRequest& request) {
  if (request.min_height == 0 && request.min_width == 0) return 1;
  for (unsigned denom = 8; denom > 1; denom /= 2) {
    const uint64_t h = (uint64_t{cinfo.image_height} + denom - 1) / denom;
    const uint64_t w = (uint64_t{cinfo.image_width} + denom - 1) / denom;
    if (h >= request.min_height && w >= request.min_width) return denom;
  }
  return 1;
}

// TensorFlow's CMYK to RGB (DecodeJpeg): Adobe's files store the inks
// inverted.
void cmyk_to_rgb(const JSAMPLE* cmyk, unsigned char* rgb, size_t width, bool adobe) {
  for (size_t i = 0; i < width; ++i, cmyk += 4, rgb += 3) {
    const int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (adobe) {
      rgb[0] = static_cast<unsigned char>(k * c / 255);
      rgb[1] = static_cast<unsigned char>(k * m / 255);
      rgb[2] = static_cast<unsigned char>(k * y / 255);
    } else {
      rgb[0] = static_cast<unsigned char>((255 - k) * (255 - c) / 255);
      rgb[1] = static_cast<unsigned char>((255 - k) * (255 - m) / 255);
      rgb[2] = static_cast<unsigned char>((255 - k) * (255 - y) / 255);
    }
  }
}

}  // namespace

// The only code between setjmp and a longjmp out of libjpeg, so it holds
// nothing with a destructor; the record is destroyed by hand on every way
// out (libjpeg's pools with it), and the output block is the caller's.
//
// The samples go straight into the caller's block, scanline y at byte
// y * width * channels, so no second copy of the image is made; only CMYK
// decoded as RGB goes through a row of libjpeg's own.
ImageStatus decode_jpeg(const unsigned char* data, size_t size, const ImageRequest& request,
                        ImageAllocator alloc, void* ctx, ImageResult* result) {
  jpeg_decompress_struct cinfo;
  DecoderErrorManager jerr;
  ScanMonitor monitor;

  // A zeroed record lets the error path destroy it even when the error came
  // from jpeg_CreateDecompress itself, before that call cleared the record.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = error_exit;
  jerr.pub.emit_message = emit_message;
  jerr.pub.output_message = output_message;
  jerr.result = result;
  jerr.accept_truncated = request.accept_truncated;
  monitor.pub.progress_monitor = monitor_scans;
  monitor.budget = request.max_scan_samples;

  if (const int why = setjmp(jerr.back_to_decoder)) {
    // A fatal decoder error: nothing of this decode survives it.
    const bool out_of_memory = why == kError && jerr.pub.msg_code == JERR_OUT_OF_MEMORY;
    jpeg_destroy_decompress(&cinfo);
    return result->status = out_of_memory    ? ImageStatus::no_memory
                            : why == kScanWork ? ImageStatus::too_much_work
                                               : ImageStatus::invalid;
  }

  // The installed libjpeg-turbo offers the 6.2 interface: the macro passes
  // that header's version and record size, which the library checks.
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &monitor.pub;  // after the create call, which clears the record
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  // With require_image set and a source in memory, which never suspends,
  // the header is read or the decode has left by the error exit. Checked
  // all the same: going on after a header read that did not finish is
  // libjpeg's "Improper call to JPEG library in state 201".
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return image_failure(result, ImageStatus::invalid, "JPEG header not read in full");
  }

  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool cmyk_as_rgb = cmyk && request.channels == 3;
  if (request.channels == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;  // refused for CMYK when the decoder starts
  } else if (request.channels == 3) {
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  }
  cinfo.dct_method = request.fast_dct ? JDCT_IFAST : JDCT_ISLOW;
  cinfo.scale_num = 1;
  cinfo.scale_denom = scale_denominator(cinfo, request);
  // The output size is known from here on, before anything is allocated for
  // the image.
  jpeg_calc_output_dimensions(&cinfo);

  const uint32_t channels = cmyk_as_rgb ? 3 : static_cast<uint32_t>(cinfo.output_components);
  ImageShape& shape = result->shape;
  shape.width = cinfo.output_width;
  shape.height = cinfo.output_height;
  shape.channels = channels;
  shape.bytes = size_t{cinfo.output_width} * cinfo.output_height * channels;
  // The limits hold for the image itself, also when it is decoded scaled
  // down: the decoder still reads every block, and a progressive one keeps
  // all of their coefficients.
  if (check_image_size(cinfo.image_width, cinfo.image_height, channels, request, result) !=
      ImageStatus::ok) {
    jpeg_destroy_decompress(&cinfo);
    return result->status;
  }
  if (!scans_within_limits(cinfo, request, result)) {
    jpeg_destroy_decompress(&cinfo);
    return result->status;
  }
  unsigned char* const out = static_cast<unsigned char*>(alloc(shape, ctx));
  if (out == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return result->status = ImageStatus::no_memory;
  }

  jpeg_start_decompress(&cinfo);
  const size_t row_stride = size_t{shape.width} * channels;
  if (cmyk_as_rgb) {
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                cinfo.output_width * 4, 1);
    while (cinfo.output_scanline < cinfo.output_height) {
      unsigned char* dst = out + cinfo.output_scanline * row_stride;
      if (jpeg_read_scanlines(&cinfo, row, 1) == 1) {
        cmyk_to_rgb(row[0], dst, shape.width, cinfo.saw_Adobe_marker);
      }
    }
  } else {
    // A few rows per call: the decoder hands over what it has ready.
    constexpr int kRows = 16;
    JSAMPROW rows[kRows];
    while (cinfo.output_scanline < cinfo.output_height) {
      const JDIMENSION first = cinfo.output_scanline;
      const JDIMENSION n = std::min<JDIMENSION>(kRows, cinfo.output_height - first);
      for (JDIMENSION i = 0; i < n; ++i) rows[i] = out + (first + i) * row_stride;
      jpeg_read_scanlines(&cinfo, rows, n);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return result->status = ImageStatus::ok;
}

}  // namespace kelvastrom
