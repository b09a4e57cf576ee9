/*
 * Turns the exception in flight into the caller's reply. A load callback stores the pointer from
 * exception_policy as private data. The exception_reply without a policy argument reads it back
 * and hands over to the other, which sorts the exception by type.
 */
#include "vm/barrier.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "vm/atoms.h"

namespace kelvastrom {

namespace {

// Static, since private data holds only a pointer to it, read again at each exception.
ExceptionReply badarg_policy = ExceptionReply::badarg;
ExceptionReply error_tuple_policy = ExceptionReply::error_tuple;

ERL_NIF_TERM internal_error(ErlNifEnv* env, const char* what) {
  return make_error(env, enif_make_tuple2(env, enif_make_atom(env, "internal"), make_binary(env, what)));
}

}  // namespace

void* exception_policy(ExceptionReply reply) {
  return reply == ExceptionReply::badarg ? &badarg_policy : &error_tuple_policy;
}

ERL_NIF_TERM exception_reply(ErlNifEnv* env, ExceptionReply reply) noexcept {
  if (reply == ExceptionReply::badarg) return enif_make_badarg(env);
  try {
    // Rethrown so that the clauses below can sort it, std::bad_alloc before its base
    // std::exception; with no exception in flight this would end the process.
    throw;
  } catch (const std::bad_alloc&) {
    return make_error(env, enif_make_atom(env, "out_of_memory"));
  } catch (const std::exception& e) {
    return internal_error(env, e.what());
  } catch (...) {
    return internal_error(env, "an unknown C++ exception");
  }
}

ERL_NIF_TERM exception_reply(ErlNifEnv* env) noexcept {
  const void* policy = enif_priv_data(env);
  // A library that set no policy answers as the fixed module does.
  return exception_reply(env, policy ? *static_cast<const ExceptionReply*>(policy)
                                     : ExceptionReply::badarg);
}

#ifdef KELVASTROM_FAULTS
void inject_fault(FaultSite site) {
  // Read once, at the first call: a later change of the variable has no effect.
  static const char* const wanted = std::getenv("KELVASTROM_THROW");
  if (!wanted) return;
  const bool entry = site == FaultSite::call || site == FaultSite::dirty;
  if ((entry && std::strcmp(wanted, "call") == 0) ||
      (site == FaultSite::dirty && std::strcmp(wanted, "dirty") == 0) ||
      (site == FaultSite::job && std::strcmp(wanted, "job") == 0)) {
    throw std::bad_alloc();
  }
}
#endif

}  // namespace kelvastrom
