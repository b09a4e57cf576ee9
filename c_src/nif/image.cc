// Images held in binaries, decoded into TF_UINT8 tensors (Kelvastrom.Image).
#include "formats/bmp_decode.h"
#include "formats/gif_decode.h"
#include "formats/jpeg_decode.h"
#include "formats/png_decode.h"
#include "formats/resize.h"
#include "nif/tensor.h"
#include "vm/atoms.h"
#include "vm/tensor_handle.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

using Decoder = ImageStatus (*)(const unsigned char* data, size_t size, const ImageRequest& request,
                                ImageAllocator alloc, void* ctx, ImageResult* result);

// The decoder for a format atom; null for any other term.
Decoder decoder_for(ErlNifEnv* env, ERL_NIF_TERM format) {
  char name[8];
  if (enif_get_atom(env, format, name, sizeof name, ERL_NIF_LATIN1) <= 0) return nullptr;
  if (std::strcmp(name, "jpeg") == 0) return decode_jpeg;
  if (std::strcmp(name, "png") == 0) return decode_png;
  if (std::strcmp(name, "gif") == 0) return decode_gif;
  if (std::strcmp(name, "bmp") == 0) return decode_bmp;
  return nullptr;
}

bool is_atom(ErlNifEnv* env, ERL_NIF_TERM term, const char* name) {
  char text[16];
  return enif_get_atom(env, term, text, sizeof text, ERL_NIF_LATIN1) > 0 &&
         std::strcmp(text, name) == 0;
}

// The options tuple; false if it is not one. `*bilinear` tells whether the
// image is to be resized to min_height x min_width.
bool get_request(ErlNifEnv* env, ERL_NIF_TERM term, ImageRequest* request, bool* bilinear) {
  int arity;
  const ERL_NIF_TERM* opts;
  unsigned channels, min_height, min_width;
  ErlNifUInt64 max_pixels;
  if (!enif_get_tuple(env, term, &arity, &opts) || arity != 7 ||
      !enif_get_uint(env, opts[0], &channels) || !enif_get_uint64(env, opts[1], &max_pixels) ||
      !enif_get_uint(env, opts[3], &min_height) || !enif_get_uint(env, opts[4], &min_width)) {
    return false;
  }
  const bool fast = is_atom(env, opts[2], "fast");
  const bool accept = is_atom(env, opts[5], "accept");
  *bilinear = is_atom(env, opts[6], "bilinear");
  if ((channels != 0 && channels != 1 && channels != 3) ||
      (!fast && !is_atom(env, opts[2], "accurate")) ||
      (!accept && !is_atom(env, opts[5], "refuse")) ||
      (!*bilinear && !is_atom(env, opts[6], "none")) ||
      (*bilinear && (min_height == 0 || min_width == 0))) {
    return false;
  }
  request->channels = channels;
  request->max_pixels = max_pixels ? max_pixels : UINT64_MAX;
  request->max_scan_samples = jpeg_scan_budget(request->max_pixels);
  request->fast_dct = fast;
  request->min_height = min_height;
  request->min_width = min_width;
  request->accept_truncated = accept;
  return true;
}

// The decode's output block: the data of a new tensor handle of shape
// (height, width, channels), not cleared, since every sample is written.
void* alloc_tensor(const ImageShape& shape, void* ctx) {
  auto* tensor = static_cast<TensorBuilder*>(ctx);
  const int64_t dims[3] = {shape.height, shape.width, shape.channels};
  if (!tensor->alloc(TF_UINT8, dims, 3, shape.bytes, false)) return nullptr;
  return tensor->data();
}

// The decode's output block when it is resized afterwards.
void* alloc_scratch(const ImageShape& shape, void* ctx) {
  auto* block = static_cast<MallocPtr<unsigned char>*>(ctx);
  block->reset(static_cast<unsigned char*>(std::malloc(shape.bytes)));
  return block->get();
}

}  // namespace

// decode_image(binary, format, {channels, max_pixels, dct, min_height,
// min_width, truncated, resize}): the image held in the binary, decoded by
// the decoder of `format` (:jpeg, :png, :gif or :bmp) into a TF_UINT8 tensor
// of shape (height, width, channels), the layout models take.
//
//   channels    0 (the image's own), 1 or 3
//   max_pixels  the largest width * height accepted (0: no limit but the
//               decoders' own)
//   dct         :accurate or :fast, the JPEG decoder's inverse transform
//   min_height, min_width  decode a JPEG at the smallest DCT scale that
//               still gives this size (0, 0: full size)
//   truncated   :accept decodes a JPEG cut short, :refuse refuses it
//   resize      :bilinear gives a TF_FLOAT tensor of min_height x
//               min_width, resized as TensorFlow's ResizeBilinear
//               (half-pixel centres) resizes; :none the decoded image
//
// {:ok, %Kelvastrom.Tensor{}}, or {:error, reason}:
// {:too_many_pixels, pixels} (refused before any image data is decoded),
// {:invalid_image, format, message} with the decoder's message, or
// :out_of_memory.
NATIVE(runtime, decode_image, 3, kDirty) {
  ErlNifBinary data;
  ImageRequest request;
  bool bilinear = false;
  const Decoder decode = decoder_for(env, argv[1]);
  if (!enif_inspect_binary(env, argv[0], &data) || decode == nullptr ||
      !get_request(env, argv[2], &request, &bilinear)) {
    return enif_make_badarg(env);
  }
  TensorBuilder tensor;
  MallocPtr<unsigned char> scratch;
  ImageResult result;
  const ImageStatus status =
      bilinear ? decode(data.data, data.size, request, alloc_scratch, &scratch, &result)
               : decode(data.data, data.size, request, alloc_tensor, &tensor, &result);
  switch (status) {
    case ImageStatus::ok:
      break;
    case ImageStatus::too_large:
      return make_error(env, enif_make_tuple2(env, atoms.too_many_pixels,
                                              enif_make_uint64(env, result.pixels)));
    case ImageStatus::no_memory:
      return make_error(env, atoms.out_of_memory);
    case ImageStatus::invalid:
    case ImageStatus::too_much_work:
      return make_error(env, enif_make_tuple3(env, atoms.invalid_image, argv[1],
                                              make_binary(env, result.message)));
  }
  ImageShape shape = result.shape;
  if (bilinear) {
    // Straight from the decoded samples to the float tensor, as
    // Kelvastrom.Ops.resize would make it, without the round trip through
    // TensorFlow's eager runtime.
    const uint64_t out_values = uint64_t{request.min_height} * request.min_width * shape.channels;
    const int64_t dims[3] = {request.min_height, request.min_width, shape.channels};
    if (out_values > kMaxImageBytes / sizeof(float) ||
        !tensor.alloc(TF_FLOAT, dims, 3, out_values * sizeof(float), false)) {
      return make_error(env, atoms.out_of_memory);
    }
    resize_bilinear(scratch.get(), shape.height, shape.width, shape.channels,
                    static_cast<float*>(tensor.data()), request.min_height, request.min_width);
    shape.height = request.min_height;
    shape.width = request.min_width;
  }
  const int64_t dims[3] = {shape.height, shape.width, shape.channels};
  return make_ok(env, tensor_struct(env, tensor.make_term(env), bilinear ? TF_FLOAT : TF_UINT8,
                                    dims, 3));
}

}  // namespace kelvastrom
