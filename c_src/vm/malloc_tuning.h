// How the library sets glibc's malloc for TensorFlow inside the VM, and
// gives memory back after a burst.
//
// The VM sets malloc's trim threshold (128 KiB) and top pad (0) at start-up,
// which also stops glibc from raising its thresholds as it sees large blocks
// freed. TensorFlow allocates and frees many blocks of megabytes on every
// run: each then came from fresh pages (mmap, or heap handed back to the
// kernel at once by the trim) that the kernel zeroes on first touch, and a
// new-session run of a 784-1024-1024-10 network took two to four times as
// long in the VM as in a plain process. Tuned, freed blocks stay in the heap
// and are reused: the thresholds glibc itself reaches in a process that
// frees large blocks, had the VM not fixed them. What a burst leaves free
// goes back to the kernel from the library's background thread once malloc
// has been still for four seconds. The top pad stays as the VM set it (a
// pad keeps every thread's grown heaps resident, which no trim hands
// back; docs/operations.md) but while a new-session run is in flight.
//
// Process-wide: every malloc user of the VM (the VM's own sys_alloc, other
// NIFs) sees it. `config :kelvastrom, tune_malloc: false` leaves malloc as
// the VM set it.
#pragma once

#include "vm/malloc_settings.h"
#include "vm/nif_util.h"

namespace kelvastrom {

// From the load callback of Kelvastrom.NIFs: applies the settings and turns
// the idle trim on. False if glibc refused one of them.
// `top_pad` is the VM's own (+MYtp), which KeepHeapTops puts back.
KELVASTROM_API bool tune_malloc(const MallocSettings& settings = MallocSettings(), size_t top_pad = 0);

// Held around a run on a session made for that run alone (run_session).
// Such a run frees all it took when the session goes, and once anything
// else has run on its thread it outgrows the thread's first heap: with the
// VM's top pad of 0, glibc unmaps the second heap as the run frees it, and
// the next run faults it in again (9,000-12,500 page faults, a quarter of
// a run of the dense 784-1024-1024-10 network). While any such run is in
// flight the pad is glibc's largest heap, so emptied heaps stay mapped;
// the thread keeps a token block in its arena, and the idle trim frees the
// tokens once no run holds the pad, which makes glibc unmap the emptied
// heaps then. Does nothing unless tune_malloc ran.
class KeepHeapTops {
 public:
  KeepHeapTops();
  ~KeepHeapTops();
  KeepHeapTops(const KeepHeapTops&) = delete;
  KeepHeapTops& operator=(const KeepHeapTops&) = delete;

 private:
  bool on_;
};

// Once a second, from the background thread (graph_deleter.cc): hands the
// free memory of every arena back to the kernel when malloc has not changed
// over the last four calls and has changed since the last trim. Does nothing
// unless tune_malloc ran.
void idle_trim_tick();

}  // namespace kelvastrom
