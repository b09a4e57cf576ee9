// JPEG files into TF_UINT8 tensors.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

KELVASTROM_API ERL_NIF_TERM load_image_as_tensor(ErlNifEnv* env, int argc,
                                                 const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
