#include "nif/nifs_image.h"

#include "formats/jpeg_decode.h"
#include "vm/atoms.h"
#include "vm/scheduling.h"
#include "vm/tensor_handle.h"

namespace kelvastrom {

namespace {

// The decode's output block: the data of a new tensor handle, not cleared,
// since every sample is written. Its shape is (width, height, components)
// for the file loader and (height, width, components) for decoded binaries.
template <bool kHeightFirst>
void* alloc_image_data(const JpegImage& image, void* ctx) {
  auto* tensor = static_cast<TensorBuilder*>(ctx);
  const int64_t w = image.width, h = image.height;
  const int64_t dims[3] = {kHeightFirst ? h : w, kHeightFirst ? w : h, image.components};
  if (!tensor->alloc(TF_UINT8, dims, 3, image.bytes, false)) return nullptr;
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
// the extension test
// (the file system is not touched then), for a file that cannot be opened,
// sized or read in full, for any fatal decoder error (not a JPEG, damaged
// header or markers, a feature the decoder lacks), for an image of more
// than 2^31 - 1 bytes of samples, and for a progressive file of more than
// 500 scans. Damaged image data that the decoder works
// past is only a warning: the image is returned, and the decoder's standard
// error manager writes its first warning to standard error.
ERL_NIF_TERM load_image_as_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  CString path;
  if (!path.init(env, argv[0])) return enif_make_badarg(env);
  if (!has_extension(path.c_str(), "jpg") && !has_extension(path.c_str(), "jpeg")) {
    return enif_make_badarg(env);
  }
  if (leave_normal_scheduler(file_size(path.c_str()) > normal_limit::kJpegBytes)) {
    return continue_dirty<load_image_as_tensor>(env, "load_image_as_tensor", argc, argv);
  }

  MallocPtr<unsigned char> contents;
  size_t size = 0;
  if (read_whole_file(path.c_str(), contents, size) != ReadStatus::ok) {
    return enif_make_badarg(env);
  }

  // A small file can still hold a large image: on a normal scheduler only a
  // few pixels are decoded, and the header of a larger image sends the call
  // on to a dirty scheduler.
  const bool on_normal = on_normal_scheduler();
  TensorBuilder tensor;
  JpegImage image;
  const JpegStatus status = decode_jpeg(contents.get(), size,
                                        on_normal ? normal_limit::kPixels : UINT64_MAX,
                                        alloc_image_data<false>, &tensor, &image);
  if (status == JpegStatus::too_large && on_normal) {
    return continue_dirty<load_image_as_tensor>(env, "load_image_as_tensor", argc, argv);
  }
  if (status != JpegStatus::ok) return enif_make_badarg(env);
  return make_ok(env, tensor.make_term(env));
}

ERL_NIF_TERM decode_jpeg_image(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  ErlNifBinary data;
  ErlNifUInt64 max_pixels;
  if (!enif_inspect_binary(env, argv[0], &data) || !enif_get_uint64(env, argv[1], &max_pixels)) {
    return enif_make_badarg(env);
  }
  TensorBuilder tensor;
  JpegImage image;
  switch (decode_jpeg(data.data, data.size, max_pixels ? max_pixels : UINT64_MAX,
                      alloc_image_data<true>, &tensor, &image)) {
    case JpegStatus::ok:
      break;
    case JpegStatus::too_large: {
      const uint64_t pixels = uint64_t{image.width} * image.height;
      return make_error(env, enif_make_tuple2(env, enif_make_atom(env, "too_many_pixels"),
                                              enif_make_uint64(env, pixels)));
    }
    case JpegStatus::no_memory:
      return enif_make_badarg(env);
    case JpegStatus::too_many_scans:
      return make_error(env, enif_make_atom(env, "too_many_scans"));
    default:
      return make_error(env, enif_make_atom(env, "invalid"));
  }
  const ERL_NIF_TERM handle = tensor.make_term(env);
  return enif_make_tuple5(env, atoms.ok, handle, enif_make_uint(env, image.height),
                          enif_make_uint(env, image.width), enif_make_uint(env, image.components));
}

}  // namespace kelvastrom
