#include "session.h"

namespace kelvastrom {

ERL_NIF_TERM run_session(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_badarg(env);  // not built yet
}

}  // namespace kelvastrom
