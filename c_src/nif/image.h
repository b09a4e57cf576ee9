// Images held in binaries, decoded into TF_UINT8 tensors (Kelvastrom.Image).
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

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
KELVASTROM_API ERL_NIF_TERM decode_image(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
