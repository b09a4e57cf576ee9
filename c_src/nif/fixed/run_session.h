// One session step: feed one input operation, fetch one output operation.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

KELVASTROM_API ERL_NIF_TERM run_session(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
