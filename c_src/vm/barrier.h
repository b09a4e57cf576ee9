// The exception barrier. A C++ exception that reaches the VM ends it
// (std::terminate), and the strings, vectors and TensorFlow calls of a
// native function can throw (std::bad_alloc above all). So every native
// function of both modules is entered through barrier<F> (the function
// tables list it, and so does every hop to a dirty scheduler), and the work
// of the library's own threads through guarded(): what escapes becomes a
// reply.
//
// Each module answers as it answers a call that found no memory: the
// fixed module Kelvastrom.NIFs with bad argument, Kelvastrom.Runtime with
// {:error, :out_of_memory} for std::bad_alloc and {:error, {:internal,
// message}} for any other exception. A module's load callback says which,
// through the library's private data (exception_policy()).
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

using NifFunction = ERL_NIF_TERM (*)(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

enum class ExceptionReply { badarg, error_tuple };

// What a load callback stores as the library's private data.
KELVASTROM_API void* exception_policy(ExceptionReply reply);

// The reply for the exception being handled: call it in a catch block only.
KELVASTROM_API ERL_NIF_TERM exception_reply(ErlNifEnv* env, ExceptionReply reply) noexcept;
// The same with the reply the calling module's library asked for.
KELVASTROM_API ERL_NIF_TERM exception_reply(ErlNifEnv* env) noexcept;

// Tests only: builds with KELVASTROM_FAULTS throw std::bad_alloc where the
// environment variable KELVASTROM_THROW asks for it ("call": at every entry
// of a native function, "dirty": at entries on dirty schedulers only,
// "job": in the library's own threads), so the tests can see each barrier
// at work.
enum class FaultSite { call, dirty, job };
#ifdef KELVASTROM_FAULTS
KELVASTROM_API void inject_fault(FaultSite site);
#else
inline void inject_fault(FaultSite) {}
#endif

template <NifFunction F>
ERL_NIF_TERM barrier(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) noexcept {
  try {
    inject_fault(enif_thread_type() == ERL_NIF_THR_NORMAL_SCHEDULER ? FaultSite::call
                                                                     : FaultSite::dirty);
    return F(env, argc, argv);
  } catch (...) {
    return exception_reply(env);
  }
}

// `body()` with the barrier around it, for work outside a native function
// (the library's own threads, whose `env` is a process-independent one).
template <typename Body>
ERL_NIF_TERM guarded(ErlNifEnv* env, ExceptionReply reply, Body&& body) noexcept {
  try {
    inject_fault(FaultSite::job);
    return body();
  } catch (...) {
    return exception_reply(env, reply);
  }
}

}  // namespace kelvastrom
