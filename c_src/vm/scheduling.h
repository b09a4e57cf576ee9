// Where the calls run. Every function of the table is registered for the
// caller's normal scheduler, where a small call is cheapest; one whose input
// makes it long continues on a dirty CPU scheduler instead (the VM expects a
// call on a normal scheduler to return within about a millisecond, and every
// process queued behind it waits meanwhile).
//
// The limits are the largest inputs still handled where the call arrives.
// They were measured so that such a call returns within about 0.3 ms; the
// hop itself costs a few microseconds, small beside any call past a limit
// (docs/operations.md, "Scheduler behaviour", has the figures and the
// command).
#pragma once

#include "vm/barrier.h"

namespace kelvastrom {

namespace normal_limit {
// Element-wise arithmetic, conversions between matrices and tensors, copies
// (about 10 ns per value, the fresh memory included).
constexpr uint64_t kValues = 32768;
// Values read from or made into lists (10-40 ns each).
constexpr uint64_t kListValues = 8192;
// Bytes copied or cleared (a string tensor, an allocated tensor).
constexpr uint64_t kBytes = 256 << 10;
// Graph definition bytes to import (about 0.25 µs each).
constexpr uint64_t kGraphDefBytes = 1 << 10;
// Operation names listed.
constexpr uint64_t kOperations = 1024;
// CSV bytes to parse (about 12 ns each) and cells to fill.
constexpr uint64_t kCsvBytes = 16 << 10;
// JPEG bytes to decode, and pixels to decode them into (about 7 ns each).
constexpr uint64_t kJpegBytes = 16 << 10;
constexpr uint64_t kPixels = 32768;
}  // namespace normal_limit

inline bool on_normal_scheduler() { return enif_thread_type() == ERL_NIF_THR_NORMAL_SCHEDULER; }

// True if the call has long work ahead and runs on a normal scheduler: it
// then returns continue_dirty(...). On a dirty scheduler (the call after the
// hop) it is false, so a call hops at most once.
inline bool leave_normal_scheduler(bool long_work) { return long_work && on_normal_scheduler(); }

// Whether the list has more than `limit` cells, found by walking at most
// limit + 1 of them: enif_get_list_length walks all of a list, 20 ms for 20
// million cells on the scheduler a call is to leave. False for anything
// that is no list.
inline bool list_longer_than(ErlNifEnv* env, ERL_NIF_TERM list, uint64_t limit) {
  ERL_NIF_TERM head;
  for (uint64_t n = 0; enif_get_list_cell(env, list, &head, &list); ++n) {
    if (n == limit) return true;
  }
  return false;
}

// The call F, with the same arguments, on a dirty CPU scheduler, entered
// through the exception barrier as the table's entries are; `name` is the
// function's own name (what stack traces show).
template <NifFunction F>
ERL_NIF_TERM continue_dirty(ErlNifEnv* env, const char* name, int argc, const ERL_NIF_TERM argv[]) {
  return enif_schedule_nif(env, name, ERL_NIF_DIRTY_JOB_CPU_BOUND, barrier<F>, argc, argv);
}

}  // namespace kelvastrom
