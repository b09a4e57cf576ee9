/*
 * Decodes a GIF's first frame in two passes over the same bytes. read_gif_layout steps from block
 * to block without decompressing and collects the frame sizes. decode_gif holds these to the
 * request's limits, then has giflib read the bytes again from the start, and calls the caller's
 * allocator once giflib's frame descriptor matches the layout. Failures are recorded in the
 * ImageResult, whose status decode_gif returns.
 */
#include "formats/gif_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gif_lib.h>

namespace kelvastrom {

namespace {

// A reader over the file's bytes that fails (false) when they run out.
struct Cursor {
  const unsigned char* data;
  size_t size;
  size_t pos = 0;

  // pos never passes size, so size - pos cannot wrap, whereas a test on pos + n could overflow.
  // The other readers keep the same rule.
  bool skip(size_t n) {
    if (size - pos < n) return false;
    pos += n;
    return true;
  }
  bool byte(unsigned* value) {
    if (pos >= size) return false;
    *value = data[pos++];
    return true;
  }
  // Low byte first: 0x2C 0x01 reads as 44 + 256 = 300.
  bool u16(uint32_t* value) {
    if (size - pos < 2) return false;
    *value = data[pos] | (uint32_t{data[pos + 1]} << 8);
    pos += 2;
    return true;
  }
  // The data sub-blocks that follow an extension's label or a frame's code
  // size, up to the empty block that ends them.
  bool sub_blocks() {
    // Each block is a length byte and that many bytes. For 3, a, b, c, 0 the loop skips three
    // bytes, then reads the 0 and stops.
    unsigned n;
    do {
      if (!byte(&n) || !skip(n)) return false;
    } while (n != 0);
    return true;
  }
};

// Bytes of the colour table that a packed field announces.
size_t colour_table_bytes(unsigned packed) {
  // The low three bits k stand for 2^(k+1) colours of three bytes each: 0x80 gives 6 bytes, 0x87
  // gives 768. Without the top bit there is no table.
  return (packed & 0x80) ? 3u << ((packed & 7) + 1) : 0;
}

ImageStatus cut_short(ImageResult* result) {
  return image_failure(result, ImageStatus::invalid, "GIF data cut short");
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored;
    DGifCloseFile(gif, &ignored);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// The read position giflib's callback advances through UserData. It has to outlive the GifFileType
// that points to it.
struct Source {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

// Copies no more than what is left. At the end of the data the count falls short of length, which
// giflib takes as a read error.
int read_source(GifFileType* gif, GifByteType* buffer, int length) {
  Source* src = static_cast<Source*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(length), src->size - src->pos);
  std::memcpy(buffer, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

// GifErrorString returns null for codes it does not know, hence the fallback text.
ImageStatus gif_failure(ImageResult* result, int error) {
  const char* text = GifErrorString(error);
  return image_failure(result, ImageStatus::invalid, text ? text : "GIF decoder error");
}

}  // namespace

// Expects a freshly initialised layout: frames counts up from its present value, and the first
// frame is recognised by that count being 0.
ImageStatus read_gif_layout(const unsigned char* data, size_t size, GifLayout* layout,
                            ImageResult* result) {
  Cursor in{data, size};
  if (size < 6 || (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0)) {
    return image_failure(result, ImageStatus::invalid, "not a GIF file");
  }
  in.pos = 6;
  unsigned packed;
  // The two bytes skipped here are the background colour index and the pixel aspect ratio; the
  // global colour table follows them.
  if (!in.u16(&layout->screen_width) || !in.u16(&layout->screen_height) || !in.byte(&packed) ||
      !in.skip(2) || !in.skip(colour_table_bytes(packed))) {
    return cut_short(result);
  }
  for (;;) {
    unsigned block;
    if (!in.byte(&block)) return cut_short(result);
    // Bytes after the trailer are not looked at.
    if (block == 0x3B) break;  // the trailer
    if (block == 0x21) {       // an extension: its label, then its data
      if (!in.skip(1) || !in.sub_blocks()) return cut_short(result);
    } else if (block == 0x2C) {  // a frame
      uint32_t left, top, width, height;
      if (!in.u16(&left) || !in.u16(&top) || !in.u16(&width) || !in.u16(&height) ||
          !in.byte(&packed) || !in.skip(colour_table_bytes(packed)) || !in.skip(1) ||
          !in.sub_blocks()) {
        return cut_short(result);
      }
      // Position and size are kept for the first frame alone, but the largest area is taken over
      // all frames.
      if (layout->frames++ == 0) {
        layout->left = left;
        layout->top = top;
        layout->width = width;
        layout->height = height;
      }
      layout->largest_frame = std::max(layout->largest_frame, uint64_t{width} * height);
    } else {
      char text[64];
      std::snprintf(text, sizeof text, "unknown GIF block 0x%02X", block);
      return image_failure(result, ImageStatus::invalid, text);
    }
  }
  if (layout->frames == 0) return image_failure(result, ImageStatus::invalid, "GIF without a frame");
  return ImageStatus::ok;
}

ImageStatus decode_gif(const unsigned char* data, size_t size, const ImageRequest& request,
                       ImageAllocator alloc, void* ctx, ImageResult* result) {
  if (request.channels != 0 && request.channels != 3) {
    return image_failure(result, ImageStatus::invalid, "GIF images decode to 3 channels only");
  }
  GifLayout layout;
  if (read_gif_layout(data, size, &layout, result) != ImageStatus::ok) return result->status;

  // A frame may reach past the screen: with a screen 10 wide and a frame 5 wide at left 8, the
  // canvas is 13 wide. The terms are 16-bit values, so the sums fit in 32 bits.
  const uint32_t canvas_width = std::max(layout.screen_width, layout.left + layout.width);
  const uint32_t canvas_height = std::max(layout.screen_height, layout.top + layout.height);
  ImageShape& shape = result->shape;
  shape.width = canvas_width;
  shape.height = canvas_height;
  shape.channels = 3;
  shape.bytes = size_t{canvas_width} * canvas_height * 3;
  if (check_image_size(canvas_width, canvas_height, 3, request, result) != ImageStatus::ok) {
    return result->status;
  }
  // Later frames count here too, although they are not decoded. pixels reports the area that broke
  // the limit.
  if (layout.largest_frame > request.max_pixels) {
    result->pixels = layout.largest_frame;
    return result->status = ImageStatus::too_large;
  }

  // Declared before gif so that it is destroyed after it; closing the decoder still has a valid
  // source.
  Source src{data, size, 0};
  int error = 0;
  GifPtr gif(DGifOpen(&src, read_source, &error));
  if (!gif) return gif_failure(result, error);
  // Walks the records up to the first image. If several graphics control extensions come before
  // it, the last one decides the transparent colour.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gif_failure(result, gif->Error);
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) {
        return gif_failure(result, gif->Error);
      }
      GraphicsControlBlock gcb;
      // giflib hands out a sub-block with its length in ext[0] and its data from ext + 1; ext is
      // null when the extension has no data.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr &&
          DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
        transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be consumed before the next record type can be read;
      // giflib sets ext to null at the empty block.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) {
          return gif_failure(result, gif->Error);
        }
      }
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      break;
    } else {
      // The layout found a frame, so giflib's reading ended before it.
      return image_failure(result, ImageStatus::invalid, "GIF without a frame");
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_failure(result, gif->Error);
  const GifImageDesc& frame = gif->Image;
  // The canvas was sized from the layout while the loops below run on giflib's numbers. If the two
  // differed, rows could be written outside the buffer.
  if (static_cast<uint32_t>(frame.Left) != layout.left ||
      static_cast<uint32_t>(frame.Top) != layout.top ||
      static_cast<uint32_t>(frame.Width) != layout.width ||
      static_cast<uint32_t>(frame.Height) != layout.height) {
    return image_failure(result, ImageStatus::invalid, "GIF frame unlike its descriptor");
  }
  // The frame's own colour table takes precedence over the global one.
  const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr) return image_failure(result, ImageStatus::invalid, "missing color map");

  unsigned char* const out = static_cast<unsigned char*>(alloc(shape, ctx));
  if (out == nullptr) return result->status = ImageStatus::no_memory;
  // Zeroing makes black of everything the frame does not cover and of the transparent pixels,
  // which the loop below skips.
  std::memset(out, 0, shape.bytes);
  const size_t width = static_cast<size_t>(frame.Width);
  std::unique_ptr<GifPixelType, void (*)(void*)> line(
      static_cast<GifPixelType*>(std::malloc(width ? width : 1)), std::free);
  if (!line) return result->status = ImageStatus::no_memory;

  // Interlaced frames store every 8th row from 0, every 8th from 4, every
  // 4th from 2, then every 2nd from 1.
  static constexpr int kFirst[4] = {0, 4, 2, 1};
  // With 10 rows the passes give 0 8, then 4, then 2 6, then 1 3 5 7 9. In a short frame a pass
  // may have no row at all.
  static constexpr int kStep[4] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int first = frame.Interlace ? kFirst[pass] : 0;
    const int step = frame.Interlace ? kStep[pass] : 1;
    for (int y = first; y < frame.Height; y += step) {
      // Lines come out of the decompressor in stored order, so y only chooses where each one
      // lands.
      if (DGifGetLine(gif.get(), line.get(), frame.Width) == GIF_ERROR) {
        return gif_failure(result, gif->Error);
      }
      // On a canvas 13 wide, row 1 of a frame at left 8, top 2 starts at byte ((2 + 1) * 13 + 8) *
      // 3 = 141.
      unsigned char* dst = out + ((size_t{layout.top} + y) * canvas_width + layout.left) * 3;
      for (size_t x = 0; x < width; ++x, dst += 3) {
        const int index = line.get()[x];
        // Tested before the range check, so a transparent index may lie outside the colour table.
        if (index == transparent) continue;
        if (index >= colours->ColorCount) {
          char text[80];
          std::snprintf(text, sizeof text, "found color index %d outside of color map range %d",
                        index, colours->ColorCount);
          return image_failure(result, ImageStatus::invalid, text);
        }
        const GifColorType& c = colours->Colors[index];
        dst[0] = c.Red;
        dst[1] = c.Green;
        dst[2] = c.Blue;
      }
    }
  }
  return result->status = ImageStatus::ok;
}

}  // namespace kelvastrom
