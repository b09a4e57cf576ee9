// JPEG files into TF_UINT8 tensors.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

KELVASTROM_API ERL_NIF_TERM load_image_as_tensor(ErlNifEnv* env, int argc,
                                                 const ERL_NIF_TERM argv[]);

// decode_jpeg_image(binary, max_pixels): the JPEG held in the binary as a
// TF_UINT8 tensor of shape (height, width, components), the layout models
// take. {:ok, handle, height, width, components}, or {:error, :invalid},
// {:error, {:too_many_pixels, pixels}} (refused before any image data is
// decoded; `max_pixels` 0 means no limit but the decoder's own) and
// {:error, :too_many_scans} (a progressive file of more than 500 scans).
KELVASTROM_API ERL_NIF_TERM decode_jpeg_image(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
