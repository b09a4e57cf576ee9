// Images held in binaries, decoded into TF_UINT8 tensors (Kelvastrom.Image),
// and the one list of Kelvastrom.Image's options.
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

// ---- the options ----------------------------------------------------------------

enum class FitMethod { bilinear, bicubic, area, nearest };

// What a decode is asked for: the decoder's request, and what is done with
// the decoded image.
struct DecodePlan {
  ImageRequest request;
  // 0, 0: the image as decoded.
  uint32_t fit_height = 0, fit_width = 0;
  FitMethod fit_method = FitMethod::bilinear;
  bool crop_center = false;
};

enum class OptionKind {
  choice,  // one of a few atoms, integers or nil
  limit,   // a positive integer or :infinity
  size,    // {height, width} of positive 32-bit integers, or nil
};

// An option's value as read: the index of the choice and its number (for
// an integer choice), the limit (UINT64_MAX for :infinity), or the size
// (0, 0 for nil).
struct OptionValue {
  size_t choice = 0;
  uint64_t number = 0;
  uint32_t height = 0, width = 0;
};

struct ImageOption {
  const char* name;
  OptionKind kind;
  // choice: the values, separated by spaces, the default first.
  const char* choices;
  // limit: the default.
  uint64_t default_limit;
  // What the option does, for Kelvastrom.Image's docs.
  const char* doc;
  void (*apply)(const OptionValue& value, DecodePlan* plan);
};

#define CHOICE_OPTION(name, choices, doc, ...) {#name, OptionKind::choice, choices, 0, doc, __VA_ARGS__}
#define LIMIT_OPTION(name, default_limit, doc, ...) \
  {#name, OptionKind::limit, "", default_limit, doc, __VA_ARGS__}
#define SIZE_OPTION(name, doc, ...) {#name, OptionKind::size, "", 0, doc, __VA_ARGS__}

// The options of Kelvastrom.Image.load/2 and decode/2, the one list of them:
// decode_image reads them by these names and checks them here, and
// Kelvastrom.Image's docs, typespec and refusals are made from these rows
// (Kelvastrom.NativeDeclarations.image_options/0 reads them from this file).
// A row: the name, what it takes (the default first, or the default), the
// docs, and what a value does to the plan. Each option is applied in this
// order, its default when it is not given.
const ImageOption kImageOptions[] = {
    CHOICE_OPTION(channels, "nil 1 3",
                  "the channels of the tensor: `1` grey, `3` RGB, `nil` the image's own",
                  [](const OptionValue& v, DecodePlan* p) {
                    p->request.channels = static_cast<uint32_t>(v.number);
                  }),
    LIMIT_OPTION(max_pixels, kDefaultMaxPixels,
                 "the largest width times height accepted; the default is Pillow's limit, a "
                 "256 MiB tensor in colour. A `:fit` size is held to it too",
                 [](const OptionValue& v, DecodePlan* p) {
                   p->request.max_pixels = v.number;
                   p->request.max_scan_samples = jpeg_scan_budget(v.number);
                 }),
    CHOICE_OPTION(dct_method, "accurate fast",
                  "a JPEG's inverse transform: `:accurate` gives the pixels of djpeg and Pillow, "
                  "`:fast` those of `tf.io.decode_image`",
                  [](const OptionValue& v, DecodePlan* p) { p->request.fast_dct = v.choice == 1; }),
    SIZE_OPTION(fit,
                "the size the image is resized to. A JPEG is first decoded at "
                "the smallest of the scales 1/8, 1/4, 1/2 and 1 that still covers the size "
                "(libjpeg scales in its transform, as Pillow's `draft`), which is several "
                "times faster than decoding it whole",
                [](const OptionValue& v, DecodePlan* p) {
                  p->fit_height = p->request.min_height = v.height;
                  p->fit_width = p->request.min_width = v.width;
                }),
    // The order of the choices is FitMethod's.
    CHOICE_OPTION(fit_method, "bilinear bicubic area nearest",
                  "how `:fit` resizes, as `Kelvastrom.Ops.resize/3` does (TensorFlow's "
                  "`tf.image.resize` without antialiasing): `:bilinear` and `:bicubic` give "
                  "`:float32` values, made straight from the decoded samples; `:area` "
                  "`:float32` values; `:nearest` keeps `:uint8`",
                  [](const OptionValue& v, DecodePlan* p) {
                    p->fit_method = static_cast<FitMethod>(v.choice);
                  }),
    CHOICE_OPTION(crop, "none center",
                  "`:center` takes the largest centred region of `:fit`'s aspect ratio, then "
                  "resizes it to `:fit`, as Keras' `crop_to_aspect_ratio` (keras-hub's image "
                  "converters) does; `:none` resizes the whole image",
                  [](const OptionValue& v, DecodePlan* p) { p->crop_center = v.choice == 1; }),
    CHOICE_OPTION(truncated, "refuse accept",
                  "`:accept` decodes a JPEG cut short, its missing part grey, as the decoder "
                  "makes it; `:refuse` refuses it as TensorFlow does",
                  [](const OptionValue& v, DecodePlan* p) {
                    p->request.accept_truncated = v.choice == 1;
                  }),
};
constexpr size_t kImageOptionCount = sizeof(kImageOptions) / sizeof(kImageOptions[0]);

bool atom_is(ErlNifEnv* env, ERL_NIF_TERM term, const char* text, size_t len) {
  char name[32];
  return len < sizeof name && enif_get_atom(env, term, name, sizeof name, ERL_NIF_LATIN1) > 0 &&
         std::strlen(name) == len && std::memcmp(name, text, len) == 0;
}

// The value `term` gives the option; false for a value it does not take.
bool read_option(ErlNifEnv* env, const ImageOption& option, ERL_NIF_TERM term, OptionValue* v) {
  switch (option.kind) {
    case OptionKind::choice: {
      const char* at = option.choices;
      for (size_t i = 0; *at; ++i) {
        const size_t len = std::strcspn(at, " ");
        ErlNifUInt64 number;
        if (at[0] >= '0' && at[0] <= '9') {
          if (enif_get_uint64(env, term, &number) && number == std::strtoull(at, nullptr, 10)) {
            v->choice = i;
            v->number = number;
            return true;
          }
        } else if (atom_is(env, term, at, len)) {
          v->choice = i;
          v->number = 0;
          return true;
        }
        at += len;
        while (*at == ' ') ++at;
      }
      return false;
    }
    case OptionKind::limit: {
      ErlNifUInt64 number;
      if (atom_is(env, term, "infinity", 8)) {
        v->number = UINT64_MAX;
        return true;
      }
      if (!enif_get_uint64(env, term, &number) || number == 0) return false;
      v->number = number;
      return true;
    }
    case OptionKind::size: {
      int arity;
      const ERL_NIF_TERM* items;
      if (enif_is_identical(term, atoms.nil)) {
        v->height = v->width = 0;
        return true;
      }
      unsigned h, w;
      if (!enif_get_tuple(env, term, &arity, &items) || arity != 2 ||
          !enif_get_uint(env, items[0], &h) || !enif_get_uint(env, items[1], &w) || h == 0 ||
          w == 0) {
        return false;
      }
      v->height = h;
      v->width = w;
      return true;
    }
  }
  return false;
}

OptionValue default_value(const ImageOption& option) {
  OptionValue v;
  if (option.kind == OptionKind::limit) v.number = option.default_limit;
  if (option.kind == OptionKind::choice) v.number = std::strtoull(option.choices, nullptr, 10);
  return v;
}

// The option `key` names; kImageOptionCount for none.
size_t option_index(ErlNifEnv* env, ERL_NIF_TERM key) {
  for (size_t i = 0; i < kImageOptionCount; ++i) {
    if (atom_is(env, key, kImageOptions[i].name, std::strlen(kImageOptions[i].name))) return i;
  }
  return kImageOptionCount;
}

ERL_NIF_TERM option_refusal(ErlNifEnv* env, const char* name, ERL_NIF_TERM value) {
  return make_error(env, enif_make_tuple3(env, enif_make_atom(env, "invalid_option"),
                                          enif_make_atom(env, name), value));
}

// Reads the options, a keyword list or a map, into `plan` (a key given
// twice in a list: the last one). False with the refusal in *error:
// {:invalid_options, term} for neither, {:unknown_options, keys},
// {:invalid_option, name, value}, {:option_needs, name, other}, or
// {:too_many_pixels, pixels, max} for a :fit past :max_pixels.
bool read_options(ErlNifEnv* env, ERL_NIF_TERM term, DecodePlan* plan, ERL_NIF_TERM* error) {
  ERL_NIF_TERM given[kImageOptionCount];
  bool is_given[kImageOptionCount] = {};
  ERL_NIF_TERM unknown = enif_make_list(env, 0);
  bool any_unknown = false;
  auto take = [&](ERL_NIF_TERM key, ERL_NIF_TERM value) {
    const size_t i = option_index(env, key);
    if (i == kImageOptionCount) {
      unknown = enif_make_list_cell(env, key, unknown);
      any_unknown = true;
    } else {
      given[i] = value;
      is_given[i] = true;
    }
  };
  if (enif_is_map(env, term)) {
    ErlNifMapIterator it;
    if (!enif_map_iterator_create(env, term, &it, ERL_NIF_MAP_ITERATOR_FIRST)) return false;
    ERL_NIF_TERM key, value;
    while (enif_map_iterator_get_pair(env, &it, &key, &value)) {
      take(key, value);
      enif_map_iterator_next(env, &it);
    }
    enif_map_iterator_destroy(env, &it);
  } else {
    ERL_NIF_TERM head, tail = term;
    int arity;
    const ERL_NIF_TERM* pair;
    while (enif_get_list_cell(env, tail, &head, &tail)) {
      if (!enif_get_tuple(env, head, &arity, &pair) || arity != 2 || !enif_is_atom(env, pair[0])) {
        *error = make_error(env, enif_make_tuple2(env, enif_make_atom(env, "invalid_options"), term));
        return false;
      }
      take(pair[0], pair[1]);
    }
    if (!enif_is_empty_list(env, tail)) {
      *error = make_error(env, enif_make_tuple2(env, enif_make_atom(env, "invalid_options"), term));
      return false;
    }
  }
  if (any_unknown) {
    ERL_NIF_TERM keys;
    enif_make_reverse_list(env, unknown, &keys);
    *error = make_error(env, enif_make_tuple2(env, enif_make_atom(env, "unknown_options"), keys));
    return false;
  }
  for (size_t i = 0; i < kImageOptionCount; ++i) {
    const ImageOption& option = kImageOptions[i];
    OptionValue value = default_value(option);
    if (is_given[i] && !read_option(env, option, given[i], &value)) {
      *error = option_refusal(env, option.name, given[i]);
      return false;
    }
    option.apply(value, plan);
  }
  if (plan->crop_center && plan->fit_height == 0) {
    *error = make_error(env, enif_make_tuple3(env, enif_make_atom(env, "option_needs"),
                                              enif_make_atom(env, "crop"), enif_make_atom(env, "fit")));
    return false;
  }
  const uint64_t fit_pixels = uint64_t{plan->fit_height} * plan->fit_width;
  if (fit_pixels > plan->request.max_pixels) {
    *error = make_error(env, enif_make_tuple3(env, atoms.too_many_pixels,
                                              enif_make_uint64(env, fit_pixels),
                                              enif_make_uint64(env, plan->request.max_pixels)));
    return false;
  }
  return true;
}

// ---- decoding -------------------------------------------------------------------

using Decoder = ImageStatus (*)(const unsigned char* data, size_t size, const ImageRequest& request,
                                ImageAllocator alloc, void* ctx, ImageResult* result);

// The decoder of the format the data's first bytes say, and its name; only
// the choice is made here, the decoders read the rest themselves.
Decoder decoder_for(const ErlNifBinary& data, const char** format) {
  const unsigned char* d = data.data;
  const size_t n = data.size;
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return *format = "jpeg", decode_jpeg;
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1A\n", 8) == 0) return *format = "png", decode_png;
  if (n >= 6 && std::memcmp(d, "GIF8", 4) == 0 && (d[4] == '7' || d[4] == '9') && d[5] == 'a') {
    return *format = "gif", decode_gif;
  }
  if (n >= 18 && d[0] == 'B' && d[1] == 'M') return *format = "bmp", decode_bmp;
  return nullptr;
}

// The decode's output block: the data of a new tensor handle of shape
// (height, width, channels), not cleared, since every sample is written.
void* alloc_tensor(const ImageShape& shape, void* ctx) {
  auto* tensor = static_cast<TensorBuilder*>(ctx);
  const int64_t dims[3] = {shape.height, shape.width, shape.channels};
  if (!tensor->alloc(TF_UINT8, dims, 3, shape.bytes, false)) return nullptr;
  return tensor->data();
}

// The decode's output block when it is cropped or resized afterwards.
void* alloc_scratch(const ImageShape& shape, void* ctx) {
  auto* block = static_cast<MallocPtr<unsigned char>*>(ctx);
  // The block belongs to the caller's guard, which frees it on every return path; the decoder only
  // borrows the pointer.
  block->reset(static_cast<unsigned char*>(std::malloc(shape.bytes)));
  return block->get();
}

ERL_NIF_TERM uint8_struct(ErlNifEnv* env, TensorBuilder& tensor, uint32_t height, uint32_t width,
                          uint32_t channels) {
  const int64_t dims[3] = {height, width, channels};
  return tensor_struct(env, tensor.make_term(env), TF_UINT8, dims, 3);
}

}  // namespace

// decode_image(binary, options): the image held in the binary (JPEG, PNG,
// GIF or BMP, told by its first bytes) decoded into a TF_UINT8 tensor of
// shape (height, width, channels), the layout models take, then cropped
// and resized as the options (a keyword list or a map, kImageOptions) ask.
//
// {:ok, %Kelvastrom.Tensor{}}; {:resize, %Kelvastrom.Tensor{}, {h, w},
// method} when the (cropped) image is still to be resized by TensorFlow's
// op for an :area or :nearest :fit; or {:error, reason}: a refusal of the
// options (read_options), {:unknown_image_format, first bytes},
// {:too_many_pixels, pixels, max} (refused before any image data is
// decoded), {:invalid_image, format, message} with the decoder's message,
// or :out_of_memory.
NATIVE(runtime, decode_image, 2, kDirty) {
  ErlNifBinary data;
  if (!enif_inspect_binary(env, argv[0], &data)) return enif_make_badarg(env);
  DecodePlan plan;
  ERL_NIF_TERM refusal = 0;
  if (!read_options(env, argv[1], &plan, &refusal)) {
    return refusal ? refusal : enif_make_badarg(env);
  }
  const char* format = nullptr;
  const Decoder decode = decoder_for(data, &format);
  if (decode == nullptr) {
    return make_error(env, enif_make_tuple2(env, enif_make_atom(env, "unknown_image_format"),
                                            enif_make_sub_binary(env, argv[0], 0, std::min<size_t>(data.size, 8))));
  }

  const bool fit = plan.fit_height != 0;
  const bool native_resize =
      fit && (plan.fit_method == FitMethod::bilinear || plan.fit_method == FitMethod::bicubic);
  // Straight into the tensor unless the image is cropped or resized here.
  const bool scratch_needed = native_resize || plan.crop_center;
  TensorBuilder tensor;
  MallocPtr<unsigned char> scratch;
  ImageResult result;
  const ImageStatus status =
      scratch_needed ? decode(data.data, data.size, plan.request, alloc_scratch, &scratch, &result)
                     : decode(data.data, data.size, plan.request, alloc_tensor, &tensor, &result);
  switch (status) {
    case ImageStatus::ok:
      break;
    case ImageStatus::too_large:
      return make_error(env, enif_make_tuple3(env, atoms.too_many_pixels,
                                              enif_make_uint64(env, result.pixels),
                                              plan.request.max_pixels == UINT64_MAX
                                                  ? enif_make_atom(env, "infinity")
                                                  : enif_make_uint64(env, plan.request.max_pixels)));
    case ImageStatus::no_memory:
      return make_error(env, atoms.out_of_memory);
    case ImageStatus::invalid:
    case ImageStatus::too_much_work:
      return make_error(env, enif_make_tuple3(env, atoms.invalid_image, enif_make_atom(env, format),
                                              make_binary(env, result.message)));
  }
  const ImageShape& shape = result.shape;
  if (!fit) return make_ok(env, uint8_struct(env, tensor, shape.height, shape.width, shape.channels));

  CropBox box{0, 0, shape.height, shape.width};
  if (plan.crop_center) box = center_crop(shape.height, shape.width, plan.fit_height, plan.fit_width);
  const size_t row_bytes = size_t{shape.width} * shape.channels;
  const uint8_t* base = scratch_needed ? scratch.get() : nullptr;
  const Pixels region{base ? base + box.top * row_bytes + size_t{box.left} * shape.channels : nullptr,
                      box.height, box.width, shape.channels, row_bytes};

  if (native_resize) {
    // Straight from the decoded samples to the float tensor, as
    // Kelvastrom.Ops.resize would make it, without the round trip through
    // TensorFlow's eager runtime.
    const uint64_t out_values = uint64_t{plan.fit_height} * plan.fit_width * shape.channels;
    const int64_t dims[3] = {plan.fit_height, plan.fit_width, shape.channels};
    if (out_values > kMaxImageBytes / sizeof(float) ||
        !tensor.alloc(TF_FLOAT, dims, 3, out_values * sizeof(float), false)) {
      return make_error(env, atoms.out_of_memory);
    }
    auto* out = static_cast<float*>(tensor.data());
    if (plan.fit_method == FitMethod::bicubic) {
      resize_bicubic(region, out, plan.fit_height, plan.fit_width);
    } else {
      resize_bilinear(region, out, plan.fit_height, plan.fit_width);
    }
    return make_ok(env, tensor_struct(env, tensor.make_term(env), TF_FLOAT, dims, 3));
  }

  if (plan.crop_center) {
    // The region's rows copied into a tensor of their own.
    const size_t out_row = size_t{box.width} * shape.channels;
    const int64_t dims[3] = {box.height, box.width, shape.channels};
    if (!tensor.alloc(TF_UINT8, dims, 3, out_row * box.height, false)) {
      return make_error(env, atoms.out_of_memory);
    }
    auto* out = static_cast<uint8_t*>(tensor.data());
    for (uint32_t y = 0; y < box.height; ++y) {
      std::memcpy(out + y * out_row, region.data + y * row_bytes, out_row);
    }
  }
  const ERL_NIF_TERM image = uint8_struct(env, tensor, box.height, box.width, shape.channels);
  // Nearest at the size it already has is the image itself.
  if (plan.fit_method == FitMethod::nearest && box.height == plan.fit_height &&
      box.width == plan.fit_width) {
    return make_ok(env, image);
  }
  return enif_make_tuple4(
      env, enif_make_atom(env, "resize"), image,
      enif_make_tuple2(env, enif_make_uint(env, plan.fit_height), enif_make_uint(env, plan.fit_width)),
      enif_make_atom(env, plan.fit_method == FitMethod::area ? "area" : "nearest"));
}

}  // namespace kelvastrom
