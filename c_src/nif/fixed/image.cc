// JPEG files into TF_UINT8 tensors.
#include <sys/stat.h>

#include "formats/jpeg_decode.h"
#include "vm/atoms.h"
#include "vm/scheduling.h"
#include "vm/tensor_handle.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

// The decode's output block: the data of a new tensor handle of shape
// (width, height, channels), not cleared, since every sample is written.
void* alloc_image_data(const ImageShape& shape, void* ctx) {
  auto* tensor = static_cast<TensorBuilder*>(ctx);
  const int64_t dims[3] = {shape.width, shape.height, shape.channels};
  if (!tensor->alloc(TF_UINT8, dims, 3, shape.bytes, false)) return nullptr;
  return tensor->data();
}

}  // namespace

// load_image_as_tensor(path): decodes the JPEG file at `path` (a binary
// without NUL bytes whose text after the last dot, not the first character,
// is exactly "jpg" or "jpeg") into a TF_UINT8 tensor.
//
// The tensor's shape is (width, height, components), width FIRST, while its
// bytes run scanline after scanline from the top, each pixel's components in
// the decoder's order (R, G, B for colour; 1 for greyscale, 4 for CMYK): the
// sample c of column x of scanline y is byte (y * width + x) * components + c,
// whatever the shape says. Callers rely on this order; keep it.
//
// Bad argument for a path that is not a binary, holds a NUL byte or fails
// the extension test (the file system is not touched then), for anything but a regular file
// (refused before it is opened: opening a FIFO waits for a writer, opening
// some devices acts on them), for a file that cannot be opened, sized or
// read in full, for any fatal decoder error (not a JPEG, damaged header or
// markers, a feature the decoder lacks), for an image of more than
// kDefaultMaxPixels pixels or 2^31 - 1 bytes of samples (refused before its
// data is decoded), and for a progressive file of more than 500 scans or
// scans passing over the image too many times. Damaged image data that the
// decoder works past (a file cut short, say) is not an error: the image is
// returned as the decoder fills it in. Nothing is written to standard error.
NATIVE(fixed, load_image_as_tensor, 1, 0) {
  CString path;
  if (!path.init(env, argv[0])) return enif_make_badarg(env);
  if (!has_extension(path.c_str(), "jpg") && !has_extension(path.c_str(), "jpeg")) {
    return enif_make_badarg(env);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return enif_make_badarg(env);
  if (leave_normal_scheduler(static_cast<uint64_t>(st.st_size) > normal_limit::kJpegBytes)) {
    return continue_dirty<load_image_as_tensor>(env, "load_image_as_tensor", argc, argv);
  }

  MallocPtr<unsigned char> contents;
  size_t size = 0;
  if (read_whole_file(path.c_str(), contents, size) != ReadStatus::ok) {
    return enif_make_badarg(env);
  }

  // A small file can still hold a large image: on a normal scheduler only a
  // few pixels are decoded, and scans over a few of them; a larger image,
  // or more scans, send the call on to a dirty scheduler.
  const bool on_normal = on_normal_scheduler();
  ImageRequest request;
  request.max_pixels = on_normal ? normal_limit::kPixels : kDefaultMaxPixels;
  request.max_scan_samples = jpeg_scan_budget(request.max_pixels);
  request.accept_truncated = true;
  TensorBuilder tensor;
  ImageResult result;
  const ImageStatus status =
      decode_jpeg(contents.get(), size, request, alloc_image_data, &tensor, &result);
  if (on_normal && (status == ImageStatus::too_large || status == ImageStatus::too_much_work)) {
    return continue_dirty<load_image_as_tensor>(env, "load_image_as_tensor", argc, argv);
  }
  if (status != ImageStatus::ok) return enif_make_badarg(env);
  return make_ok(env, tensor.make_term(env));
}

}  // namespace kelvastrom
