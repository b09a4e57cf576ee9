#include "formats/png_decode.h"

#include <cstdlib>
#include <cstring>

#include <png.h>

namespace kelvastrom {

namespace {

// Text, times, histograms and the like: chunks that cannot change the
// pixels. libpng skips them unread (no decompression of text) and its
// warnings about them never come.
constexpr png_byte kIgnoredChunks[] = {
    'e', 'X', 'I', 'f', '\0',  //
    'h', 'I', 'S', 'T', '\0',  //
    'i', 'T', 'X', 't', '\0',  //
    'o', 'F', 'F', 's', '\0',  //
    'p', 'C', 'A', 'L', '\0',  //
    'p', 'H', 'Y', 's', '\0',  //
    's', 'C', 'A', 'L', '\0',  //
    's', 'P', 'L', 'T', '\0',  //
    's', 'T', 'E', 'R', '\0',  //
    't', 'E', 'X', 't', '\0',  //
    't', 'I', 'M', 'E', '\0',  //
    'z', 'T', 'X', 't', '\0',  //
};

// Largest decompressed ancillary chunk (a colour profile) libpng may make.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

// The ways out of libpng's reader by its jump (png_longjmp).
enum Jump { kError = 1, kTooLarge, kNoMemory, kFinished };

// One decode's state, reached from libpng's callbacks.
struct Decode {
  const ImageRequest* request;
  ImageAllocator alloc;
  void* ctx;
  ImageResult* result;
  png_infop info = nullptr;
  unsigned char* out = nullptr;
  size_t row_stride = 0;
  uint32_t rows_done = 0;  // rows of the last pass received
  int passes = 1;
  bool out_of_memory = false;
};

Decode* decode_of(png_structp png) { return static_cast<Decode*>(png_get_progressive_ptr(png)); }

// libpng's error callback must not return: the message goes into the result
// and the decode jumps back to its setjmp point.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  Decode* d = static_cast<Decode*>(png_get_error_ptr(png));
  image_failure(d->result, ImageStatus::invalid, message);
  png_longjmp(png, kError);
}

void on_warning(png_structp, png_const_charp) {}

png_voidp on_malloc(png_structp png, png_alloc_size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) static_cast<Decode*>(png_get_mem_ptr(png))->out_of_memory = true;
  return p;
}

void on_free(png_structp, png_voidp p) { std::free(p); }

// Once the chunks before the image data are read: the transforms that give
// TensorFlow's samples, the size tests, the output block.
void on_info(png_structp png, png_infop info) {
  Decode* d = decode_of(png);
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);

  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool palette = color_type == PNG_COLOR_TYPE_PALETTE;
  const uint32_t own = palette ? (has_trns ? 4 : 3) : png_get_channels(png, info);
  const uint32_t channels = d->request->channels ? d->request->channels : own;

  if (palette) png_set_palette_to_rgb(png);
  const bool grey = (color_type & PNG_COLOR_MASK_COLOR) == 0;
  if (grey && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (channels < 3) {
    if (!grey) png_set_rgb_to_gray(png, PNG_ERROR_ACTION_NONE, 0.299, 0.587);
  } else if (grey) {
    png_set_gray_to_rgb(png);
  }
  const bool has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0;
  if (channels % 2 == 0) {
    if (has_trns) {
      png_set_tRNS_to_alpha(png);
    } else if (!has_alpha) {
      png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    }
  } else if (has_alpha || has_trns) {
    png_set_strip_alpha(png);
  }
  if (bit_depth > 8) png_set_strip_16(png);
  png_set_packing(png);
  d->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  ImageShape& shape = d->result->shape;
  shape.width = width;
  shape.height = height;
  shape.channels = channels;
  shape.bytes = size_t{width} * height * channels;
  if (check_image_size(width, height, channels, *d->request, d->result) != ImageStatus::ok) {
    png_longjmp(png, kTooLarge);
  }
  if (png_get_rowbytes(png, info) != size_t{width} * channels) {
    png_error(png, "unexpected row size after the transforms");
  }
  d->out = static_cast<unsigned char*>(d->alloc(shape, d->ctx));
  if (d->out == nullptr) {
    d->out_of_memory = true;
    png_longjmp(png, kNoMemory);
  }
  d->row_stride = size_t{width} * channels;
}

// The last Adam7 pass (0 to 6) that holds pixels of a width x height image.
int last_pass(png_uint_32 width, png_uint_32 height) {
  static constexpr png_uint_32 kFirstColumn[7] = {0, 4, 0, 2, 0, 1, 0};
  static constexpr png_uint_32 kFirstRow[7] = {0, 0, 4, 0, 2, 0, 1};
  int pass = 6;
  while (pass > 0 && (width <= kFirstColumn[pass] || height <= kFirstRow[pass])) --pass;
  return pass;
}

// Each row of each pass: written, or combined with the passes before, into
// its place in the output block. With libpng's interlace handling every
// pass calls for every row of the image, without data for the rows it
// does not touch.
void on_row(png_structp png, png_bytep row, png_uint_32 row_number, int pass) {
  Decode* d = decode_of(png);
  const ImageShape& shape = d->result->shape;
  if (row_number >= shape.height) return;
  if (row != nullptr) {
    unsigned char* dst = d->out + row_number * d->row_stride;
    if (d->passes > 1) {
      png_progressive_combine_row(png, dst, row);
    } else {
      std::memcpy(dst, row, d->row_stride);
    }
  }
  const int last = d->passes > 1 ? last_pass(shape.width, shape.height) : 0;
  if (row_number + 1 == shape.height && pass == last) {
    // Nothing after the last row is read: not the rest of the compressed
    // data, nor the chunks after it. Leaving libpng by its jump is safe
    // from any callback; pausing its reader from here is not (it can loop).
    png_longjmp(png, kFinished);
  }
}

}  // namespace

// libpng's progressive reader, not the sequential one: after the last row
// the sequential reader inflates whatever compressed data follows, however
// much (a megabyte of it can hold a gigabyte), to check that the stream
// ends; the progressive one is left as soon as the last row is in.
ImageStatus decode_png(const unsigned char* data, size_t size, const ImageRequest& request,
                       ImageAllocator alloc, void* ctx, ImageResult* result) {
  Decode d{&request, alloc, ctx, result};
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) {
    return image_failure(result, ImageStatus::invalid, "not a PNG file");
  }
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &d, on_error, on_warning, &d,
                                             on_malloc, on_free);
  if (png == nullptr) return result->status = ImageStatus::no_memory;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return result->status = ImageStatus::no_memory;
  }
  // Only plain data from here to the end: a longjmp skips destructors.
  if (const int why = setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (why == kFinished) return result->status = ImageStatus::ok;
    if (d.out_of_memory) return result->status = ImageStatus::no_memory;
    return result->status = why == kTooLarge ? ImageStatus::too_large : ImageStatus::invalid;
  }
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                              static_cast<int>(sizeof kIgnoredChunks / 5));
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_chunk_cache_max(png, 128);
  // The size test is this library's (check_image_size, with the caller's
  // limit); libpng's own would refuse wide images first.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_progressive_read_fn(png, &d, on_info, on_row, nullptr);

  // The last row jumps back above; coming to the end of the data first is
  // a file cut short.
  png_process_data(png, info, const_cast<png_bytep>(data), size);
  png_error(png, d.out ? "Not enough image data" : "Premature end of PNG data before the image");
}

}  // namespace kelvastrom
