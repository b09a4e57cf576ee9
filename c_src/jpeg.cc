#include "jpeg.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
// setjmp is the only way back out of libjpeg's error exit short of ending
// the process.
#include <csetjmp>

#include <jpeglib.h>

#include "resources.h"
#include "scheduling.h"
#include "tensor.h"

namespace kelvastrom {

namespace {

// libjpeg's standard error manager with a way back to the decode that is
// running. `pub` comes first so that libjpeg's pointer to the manager is a
// pointer to the whole record.
struct LoaderErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf back_to_loader;
};

// Replaces the standard manager's error_exit, which would end the process:
// returns to the setjmp point in decode_jpeg. The message itself is not
// printed, since the caller learns of the failure through bad argument.
// Warnings keep the standard handling (the first one of a decode is written
// to standard error) and do not come here.
[[noreturn]] void return_to_loader(j_common_ptr cinfo) {
  LoaderErrorManager* err = reinterpret_cast<LoaderErrorManager*>(cinfo->err);
  std::longjmp(err->back_to_loader, 1);
}

// Largest byte count of decoded samples that the loader takes.
constexpr unsigned long long kMaxImageBytes = 2147483647ULL;  // 2^31 - 1

enum class DecodeStatus { ok, failed };

// What a successful decode hands over: a block of alloc_tensor_data() that
// holds every sample, and the tensor's dims (width, height, components).
struct DecodedImage {
  unsigned char* data;
  size_t byte_count;
  int64_t dims[3];
};

// The libjpeg part of the loader, and the only code between setjmp and a
// longjmp out of libjpeg. It therefore holds nothing with a destructor:
// whatever it allocates is released by hand on every way out. On success the
// caller owns out->data.
//
// The samples go straight into the tensor buffer, one scanline per
// jpeg_read_scanlines call, each scanline written at its place (scanline y at
// byte y * width * components), so no second copy of the image is made.
DecodeStatus decode_jpeg(const unsigned char* input, size_t input_size, DecodedImage* out) {
  jpeg_decompress_struct cinfo;
  LoaderErrorManager jerr;
  // Read after a longjmp, so kept out of registers.
  unsigned char* volatile data = nullptr;

  // A zeroed record lets the error path destroy it even when the error came
  // from jpeg_CreateDecompress itself, before that call cleared the record.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = return_to_loader;

  if (setjmp(jerr.back_to_loader)) {
    // A fatal decoder error: nothing of this decode survives it.
    jpeg_destroy_decompress(&cinfo);
    free_tensor_data(data);
    return DecodeStatus::failed;
  }

  // The installed libjpeg-turbo offers the 6.2 interface: the macro passes
  // that header's version and record size, which the library checks.
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, input, static_cast<unsigned long>(input_size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return DecodeStatus::failed;
  }
  // Default parameters throughout: RGB for colour, one component for
  // greyscale, four for CMYK and YCCK, full size, 8-bit samples.
  jpeg_start_decompress(&cinfo);

  const unsigned long long width = cinfo.output_width;
  const unsigned long long height = cinfo.output_height;
  const unsigned long long components = static_cast<unsigned>(cinfo.output_components);
  const unsigned long long byte_count = width * height * components;  // < 2^64: each < 2^16
  if (byte_count == 0 || byte_count > kMaxImageBytes) {
    jpeg_destroy_decompress(&cinfo);
    return DecodeStatus::failed;
  }
  data = static_cast<unsigned char*>(alloc_tensor_data(static_cast<size_t>(byte_count)));
  if (data == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return DecodeStatus::failed;
  }

  const size_t row_stride = static_cast<size_t>(width * components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = data + cinfo.output_scanline * row_stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);

  out->data = data;
  out->byte_count = static_cast<size_t>(byte_count);
  out->dims[0] = static_cast<int64_t>(width);
  out->dims[1] = static_cast<int64_t>(height);
  out->dims[2] = static_cast<int64_t>(components);
  return DecodeStatus::ok;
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
ERL_NIF_TERM load_image_as_tensor(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  ScratchString path;
  if (!path.init(env, argv[0])) return enif_make_badarg(env);
  if (!has_extension(path.c_str(), "jpg") && !has_extension(path.c_str(), "jpeg")) {
    return enif_make_badarg(env);
  }
  if (leave_normal_scheduler(file_size(path.c_str()) > normal_limit::kJpegBytes)) {
    return continue_dirty(env, "load_image_as_tensor", load_image_as_tensor, argc, argv);
  }

  MallocPtr<unsigned char> contents;
  size_t size = 0;
  if (read_whole_file(path.c_str(), contents, size) != ReadStatus::ok) {
    return enif_make_badarg(env);
  }

  DecodedImage image;
  if (decode_jpeg(contents.get(), size, &image) != DecodeStatus::ok) return enif_make_badarg(env);
  contents.reset();

  // The block is 64-byte aligned, so TensorFlow takes it over as it is; from
  // this call on it is TensorFlow's, returned through tensor_deallocator.
  // The length matches the shape exactly, so no null comes back.
  TF_Tensor* tensor = TF_NewTensor(TF_UINT8, image.dims, 3, image.data, image.byte_count,
                                   tensor_deallocator, nullptr);
  if (tensor == nullptr) return enif_make_badarg(env);
  return make_ok(env, make_tensor_handle(env, tensor));
}

}  // namespace kelvastrom
