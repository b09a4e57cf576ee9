#include "jpeg.h"

#include "jpeg_decode.h"
#include "resources.h"
#include "tensor.h"

namespace kelvastrom {

namespace {

// The decode's output block, from alloc_tensor_data() so that TensorFlow
// takes it over as it is.
void* alloc_image_data(const JpegImage& image, void* ctx) {
  void** data = static_cast<void**>(ctx);
  *data = alloc_tensor_data(image.bytes);
  return *data;
}

}  // namespace

// load_image_as_tensor(path): decodes the JPEG file at `path` (a binary whose
// text after the last dot, not the first character, is exactly "jpg" or
// "jpeg"; a NUL byte ends it) into a TF_UINT8 tensor.
//
// The tensor's shape is (width, height, components), width FIRST, while its
// bytes run scanline after scanline from the top, each pixel's components in
// the decoder's order (R, G, B for colour; 1 for greyscale, 4 for CMYK): the
// sample c of column x of scanline y is byte (y * width + x) * components + c,
// whatever the shape says. Callers rely on this order; keep it.
//
// Bad argument for a path that is not a binary or fails the extension test
// (the file system is not touched then), for a file that cannot be opened,
// sized or read in full, for any fatal decoder error (not a JPEG, damaged
// header or markers, a feature the decoder lacks), and for an image of more
// than 2^31 - 1 bytes of samples. Damaged image data that the decoder works
// past is only a warning: the image is returned, and the decoder's standard
// error manager writes its first warning to standard error.
ERL_NIF_TERM load_image_as_tensor(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  ScratchString path;
  if (!path.init(env, argv[0])) return enif_make_badarg(env);
  if (!has_extension(path.c_str(), "jpg") && !has_extension(path.c_str(), "jpeg")) {
    return enif_make_badarg(env);
  }

  MallocPtr<unsigned char> contents;
  size_t size = 0;
  if (read_whole_file(path.c_str(), contents, size) != ReadStatus::ok) {
    return enif_make_badarg(env);
  }

  // Owned here until TensorFlow takes it over.
  std::unique_ptr<void, void (*)(void*)> data(nullptr, free_tensor_data);
  void* block = nullptr;
  JpegImage image;
  const JpegStatus status =
      decode_jpeg(contents.get(), size, UINT64_MAX, alloc_image_data, &block, &image);
  data.reset(block);
  if (status != JpegStatus::ok) return enif_make_badarg(env);
  contents.reset();

  // The block is 64-byte aligned, so TensorFlow takes it over as it is; from
  // this call on it is TensorFlow's, returned through tensor_deallocator.
  // The length matches the shape exactly, so no null comes back.
  const int64_t dims[3] = {image.width, image.height, image.components};
  TF_Tensor* tensor =
      TF_NewTensor(TF_UINT8, dims, 3, data.release(), image.bytes, tensor_deallocator, nullptr);
  if (tensor == nullptr) return enif_make_badarg(env);
  return make_ok(env, make_tensor_handle(env, tensor));
}

}  // namespace kelvastrom
