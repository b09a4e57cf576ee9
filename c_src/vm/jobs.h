// TensorFlow work that may wait for good (an op dequeuing from an empty
// queue, a run waiting on one) runs on the library's own threads, never on
// a scheduler: a dirty scheduler held by it is gone for every process of the
// VM, and the pool of them is small. The native function checks its
// arguments where it is called, starts a job and returns at once; the job's
// reply comes as the message {ref, reply} to the caller, who waits for it
// with a timeout of its own and may give up (job_cancel/1). A job whose
// caller gave up or died is cancelled as far as it can be, and its reply is
// dropped.
//
// A caller that gives up while its job runs waits for the reply of the
// cancelled job (it comes soon) and takes what it holds: a dequeue that had
// its item is answered, not lost. TensorFlow loses a cancellation that
// comes before its kernel begins to wait, so a cancelled job is cancelled
// again every few milliseconds until it ends (for a second at most).
//
// The threads: as many as there are processors are started as calls come;
// more only while jobs wait and the process is using less than half of the
// processors (its threads are waiting rather than computing), one per
// waiting job, up to the bound (kMaxJobThreads, or less as the application
// sets it: `config :kelvastrom, max_job_threads: n`). With every thread of
// the bound running a job, a call is refused at once with {:error, :busy}
// instead of waiting for one. Threads beyond the first ones end after a
// while idle. The threads are named kelvastrom_job (the one that adds them,
// kelvastrom_jobs).
#pragma once

#include <memory>

#include "vm/nif_util.h"

namespace kelvastrom {

constexpr unsigned kMaxJobThreads = 1024;

class Job {
 public:
  virtual ~Job() = default;
  // Runs on one of the library's threads and makes the reply in `env`, a
  // process-independent environment (no bad argument there: errors are
  // tuples). The exception barrier is around it.
  virtual ERL_NIF_TERM run(ErlNifEnv* env) = 0;
  // Whether cancel() can stop the job: only then does a caller that dies
  // cancel it (watching the caller costs it a monitor).
  virtual bool cancellable() const { return false; }
  // Whether the reply comes soon once the job is cancelled (or by a
  // deadline of its own): a caller that gives up then waits for it, since
  // it may hold what the job took.
  virtual bool answers_soon_after_cancel() const { return cancellable(); }
  // Asked, from any thread, once the reply is no longer wanted, while run()
  // may be under way: stops what can be stopped. Must not block.
  virtual void cancel() {}
};

// Makes the job type (its resource type, whose down callback cancels the job
// of a caller that dies); from the load callback.
KELVASTROM_API bool open_job_type(ErlNifEnv* env);

// Queues `job` for the calling process, its reply to be tagged with `ref`
// (copied). The result is the job's handle, for job_cancel/1.
// {:error, :busy} instead when every thread of the bound runs a job.
ERL_NIF_TERM start_job(ErlNifEnv* env, ERL_NIF_TERM ref, std::unique_ptr<Job> job);

// The most job threads there may be (at most kMaxJobThreads); from the load callback.
KELVASTROM_API void set_max_job_threads(unsigned n);


}  // namespace kelvastrom
