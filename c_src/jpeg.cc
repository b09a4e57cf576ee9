#include "jpeg.h"

namespace kelvastrom {

ERL_NIF_TERM load_image_as_tensor(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

}  // namespace kelvastrom
