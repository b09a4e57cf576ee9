#include "formats/jpeg_decode.h"

// jpeglib.h needs size_t and FILE declared before it.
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
// running. `pub` comes first so that libjpeg's pointer to the manager is a
// pointer to the whole record.
struct DecoderErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf back_to_decoder;
};

// Replaces the standard manager's error_exit, which would end the process:
// returns to the setjmp point in decode_jpeg. The message itself is not
// printed; the caller learns of the failure from the status. Warnings keep
// the standard handling (the first one of a decode is written to standard
// error) and do not come here.
[[noreturn]] void return_to_decoder(j_common_ptr cinfo) {
  DecoderErrorManager* err = reinterpret_cast<DecoderErrorManager*>(cinfo->err);
  std::longjmp(err->back_to_decoder, 1);
}

[[noreturn]] void too_many_scans_exit(j_common_ptr cinfo) {
  DecoderErrorManager* err = reinterpret_cast<DecoderErrorManager*>(cinfo->err);
  std::longjmp(err->back_to_decoder, 2);
}

// Called by the decoder at least once per row of blocks it reads: ends the
// decode once a scan beyond kMaxJpegScans starts.
void limit_scans(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    too_many_scans_exit(cinfo);
  }
}

}  // namespace

// The only code between setjmp and a longjmp out of libjpeg, so it holds
// nothing with a destructor; the record is destroyed by hand on every way
// out, and the output block is the caller's.
//
// The samples go straight into the caller's block, one scanline per
// jpeg_read_scanlines call, each scanline written at its place (scanline y
// at byte y * width * components), so no second copy of the image is made.
JpegStatus decode_jpeg(const unsigned char* data, size_t size, uint64_t max_pixels,
                       JpegAllocator alloc, void* ctx, JpegImage* image) {
  jpeg_decompress_struct cinfo;
  DecoderErrorManager jerr;

  // A zeroed record lets the error path destroy it even when the error came
  // from jpeg_CreateDecompress itself, before that call cleared the record.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = return_to_decoder;

  jpeg_progress_mgr progress;
  progress.progress_monitor = limit_scans;

  if (const int why = setjmp(jerr.back_to_decoder)) {
    // A fatal decoder error: nothing of this decode survives it.
    const bool out_of_memory = why == 1 && jerr.pub.msg_code == JERR_OUT_OF_MEMORY;
    jpeg_destroy_decompress(&cinfo);
    return out_of_memory ? JpegStatus::no_memory
           : why == 2    ? JpegStatus::too_many_scans
                         : JpegStatus::invalid;
  }

  // The installed libjpeg-turbo offers the 6.2 interface: the macro passes
  // that header's version and record size, which the library checks.
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress;  // after the create call, which clears the record
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::invalid;
  }
  // Default parameters throughout: RGB for colour, one component for
  // greyscale, four for CMYK and YCCK, full size, 8-bit samples. The output
  // size is known from here on, before anything is allocated for the image.
  jpeg_calc_output_dimensions(&cinfo);

  const uint64_t width = cinfo.output_width;
  const uint64_t height = cinfo.output_height;
  const uint64_t components = static_cast<unsigned>(cinfo.output_components);
  const uint64_t pixels = width * height;           // < 2^32: each < 2^16
  const uint64_t byte_count = pixels * components;  // < 2^35
  image->width = static_cast<uint32_t>(width);
  image->height = static_cast<uint32_t>(height);
  image->components = static_cast<uint32_t>(components);
  image->bytes = static_cast<size_t>(byte_count);
  if (byte_count == 0) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::invalid;
  }
  if (pixels > max_pixels || byte_count > kMaxJpegBytes) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::too_large;
  }
  unsigned char* const out = static_cast<unsigned char*>(alloc(*image, ctx));
  if (out == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::no_memory;
  }

  jpeg_start_decompress(&cinfo);
  const size_t row_stride = static_cast<size_t>(width * components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out + cinfo.output_scanline * row_stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return JpegStatus::ok;
}

}  // namespace kelvastrom
