// Deleting graphs off the schedulers. A graph handle's destructor runs on
// whichever normal scheduler collects the last term of it, and deleting a
// large graph takes long there (some microseconds per operation;
// docs/operations.md, "Scheduler behaviour"), so the destructor only queues the graph for
// a thread of the library's own. The same thread gives malloc's free memory
// back after a burst (malloc_tuning.h).
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// From the load callback. Each successful start is paired with a stop; the
// thread runs while any start is unpaired (a module's library loaded again
// over its old instance shares the thread). False if no thread could be
// started.
KELVASTROM_API bool start_graph_deleter();

// From the unload callback: the last stop deletes what is still queued, then
// ends the thread.
KELVASTROM_API void stop_graph_deleter();

// Deletes the graph on the thread, or right here if the thread is not
// running. Never here otherwise: a normal scheduler that deleted the
// graphs of a collection in place was held for tens of milliseconds.
void delete_graph_later(TF_Graph* graph);

// From the calls that make graphs, on dirty schedulers (a no-op on a
// normal one): when the thread has fallen behind (processes making graphs
// faster than one thread deletes them), deletes a share of the backlog
// here, so that it stays bounded.
KELVASTROM_API void help_delete_graphs();

}  // namespace kelvastrom
