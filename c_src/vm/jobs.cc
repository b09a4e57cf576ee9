#include "vm/jobs.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vm/atoms.h"
#include "vm/barrier.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

using Clock = std::chrono::steady_clock;

// A queued job waits this long, while the process computes little, before
// the pool adds a thread for it.
constexpr auto kStall = std::chrono::milliseconds(2);
// How long an idle thread looks for the next job before it sleeps: a job
// that follows soon (a loop of small calls) is then taken without the
// wake-up, which costs tens of microseconds.
constexpr auto kSpin = std::chrono::microseconds(100);
// How long a thread beyond the first ones stays idle before it ends.
constexpr auto kSpareIdle = std::chrono::seconds(10);
// How many times a cancelled job is cancelled again, a kStall apart (a
// second in all): a cancellation is lost only in the moment before the
// kernel waits, and a kernel no cancellation reaches (a staging area's)
// would otherwise be cancelled again for good.
constexpr int kCancelAgain = 500;

// queued -> running -> replied; a caller that gives up makes a queued job
// abandoned (it never runs), a running one cancelling (cancelled, its reply
// still sent: the caller takes what it brings, so that nothing a wait took
// is lost) or, if it cannot be stopped or the caller died, abandoned (its
// reply is dropped).
enum class JobState { queued, running, cancelling, replied, abandoned };

// The job's resource object: the caller's handle, the pool's while queued
// or running.
struct JobSlot {
  std::mutex lock;
  JobState state = JobState::queued;
  ErlNifPid caller;
  ErlNifMonitor monitor;
  bool monitored = false;
  std::unique_ptr<Job> job;
  ErlNifEnv* env = nullptr;  // the reply's, holding `ref`
  ERL_NIF_TERM ref = 0;
  Clock::time_point queued_at;
};

ErlNifResourceType* job_type = nullptr;

void job_destr(ErlNifEnv* /*env*/, void* obj) {
  auto* slot = static_cast<JobSlot*>(obj);
  if (slot->env) enif_free_env(slot->env);
  slot->~JobSlot();
}

enum class Given { replied, cancelled, cancelling };

void cancel_again_later(JobSlot* slot);

// The caller gives up (`caller_waits`: it still takes the reply of a job
// that was running, which then comes soon) or died.
Given abandon(JobSlot* slot, bool caller_waits) {
  Given given = Given::cancelled;
  bool again = false;
  {
    std::lock_guard<std::mutex> guard(slot->lock);
    switch (slot->state) {
      case JobState::replied:
        return Given::replied;
      case JobState::queued:
      case JobState::abandoned:
        slot->state = JobState::abandoned;
        return Given::cancelled;
      case JobState::running:
      case JobState::cancelling: {
        const bool stoppable = slot->job && slot->job->cancellable();
        if (caller_waits && slot->job && slot->job->answers_soon_after_cancel()) {
          slot->state = JobState::cancelling;
          given = Given::cancelling;
        } else {
          slot->state = JobState::abandoned;
        }
        if (stoppable) {
          slot->job->cancel();
          again = true;
        }
        break;
      }
    }
  }
  if (again) cancel_again_later(slot);
  return given;
}

// The caller died.
void job_down(ErlNifEnv* /*env*/, void* obj, ErlNifPid* /*pid*/, ErlNifMonitor* /*mon*/) {
  abandon(static_cast<JobSlot*>(obj), false);
}

// Runs the job and sends its reply. `before_reply` is called just before
// the reply goes (the caller may ask for its next job at once).
template <typename BeforeReply>
void run_slot(JobSlot* slot, BeforeReply before_reply) {
  bool wanted;
  {
    std::lock_guard<std::mutex> guard(slot->lock);
    wanted = slot->state == JobState::queued;
    if (wanted) slot->state = JobState::running;
  }
  std::unique_ptr<Job> done;
  if (wanted) {
    const ERL_NIF_TERM reply = guarded(slot->env, ExceptionReply::error_tuple,
                                       [&] { return slot->job->run(slot->env); });
    std::lock_guard<std::mutex> guard(slot->lock);
    done = std::move(slot->job);
    before_reply();
    if (slot->state == JobState::running || slot->state == JobState::cancelling) {
      // Sent under the lock, so a cancel that finds the job replied finds
      // the message in the mailbox.
      enif_send(nullptr, &slot->caller, slot->env, enif_make_tuple2(slot->env, slot->ref, reply));
      slot->state = JobState::replied;
    }
  } else {
    before_reply();
    std::lock_guard<std::mutex> guard(slot->lock);
    done = std::move(slot->job);
  }
  done.reset();  // outside the lock: it may free a session
  if (slot->monitored) enif_demonitor_process(nullptr, slot, &slot->monitor);
  enif_release_resource(slot);
}

// The processor time the process has used.
Clock::duration process_cpu_time() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The library stays mapped once its threads run (they run its code until
// the process ends), even if both modules are purged.
void pin_library() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&start_job), &info) && info.dli_fname) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

// Idle threads wait on a stack, and a job goes to the one that went idle
// last: its caches (and its malloc arena, where the run's blocks are freed
// again) are the warm ones. Waking them in turn would spread the work of a
// loop of calls over every thread.
class Pool {
 public:
  // False if the job cannot have a thread: every one of the most there
  // may be is running a job, and none is about to look for the next.
  bool submit(JobSlot* slot) {
    std::lock_guard<std::mutex> guard(lock_);
    slot->queued_at = Clock::now();
    const size_t spinning = spinning_.load(std::memory_order_acquire);
    if (spinning == 0 && !idle_.empty()) {
      Idle* idle = idle_.back();
      idle_.pop_back();
      idle->slot = slot;
      idle->wake.notify_one();
      return true;
    }
    if (threads_ >= max_threads_ && queue_.size() >= spinning) return false;
    queue_.push_back(slot);
    queued_.store(queue_.size(), std::memory_order_release);
    if (threads_ < std::min(base_, max_threads_) && (spinning == 0 || queue_.size() > 1)) {
      start(false);
    }
    if (queue_.size() == 1) watch_wake_.notify_one();
    return true;
  }

  // Jobs cancelled while running are cancelled again until they end (at
  // most kCancelAgain times): a cancellation TensorFlow receives before the
  // kernel has begun to wait is lost (the kernel then waits for good).
  void cancel_again(JobSlot* slot) {
    enif_keep_resource(slot);
    std::lock_guard<std::mutex> guard(lock_);
    again_.emplace_back(slot, kCancelAgain);
    watch_wake_.notify_one();
  }

  void set_max_threads(unsigned n) {
    std::lock_guard<std::mutex> guard(lock_);
    max_threads_ = std::max(1u, std::min(n, kMaxJobThreads));
  }

 private:
  struct Idle {
    std::condition_variable wake;
    JobSlot* slot = nullptr;  // handed over by submit
  };

  // With lock_ held.
  void start(bool spare) {
    if (!started_) {
      pin_library();
      try {
        std::thread([this] { watch(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        return;
      }
    }
    try {
      std::thread([this, spare] { work(spare); }).detach();
      ++threads_;
      ++starting_;
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for one that is.
    }
  }

  // The next job, waited for; null once a spare thread has been idle long
  // enough to end.
  JobSlot* next(std::unique_lock<std::mutex>& lk, Idle* self, bool spare, bool* spinner) {
    for (;;) {
      if (!queue_.empty()) {
        if (*spinner) {
          *spinner = false;
          spinning_.store(0, std::memory_order_release);
        }
        JobSlot* slot = queue_.front();
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        return slot;
      }
      // One idle thread at a time looks for the next job before it sleeps:
      // the one that took the part as it sent its reply, or the first
      // to come.
      size_t none = 0;
      if (*spinner || spinning_.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) {
        *spinner = false;
        lk.unlock();
        const auto until = Clock::now() + kSpin;
        while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
          __builtin_ia32_pause();
        }
        spinning_.store(0, std::memory_order_release);
        lk.lock();
        if (!queue_.empty()) continue;
      }
      idle_.push_back(self);
      const auto deadline = Clock::now() + kSpareIdle;
      while (!self->slot) {
        if (!spare) {
          self->wake.wait(lk);
        } else if (self->wake.wait_until(lk, deadline) == std::cv_status::timeout && !self->slot) {
          idle_.erase(std::find(idle_.begin(), idle_.end(), self));
          return nullptr;
        }
      }
      JobSlot* slot = self->slot;
      self->slot = nullptr;
      return slot;
    }
  }

  void work(bool spare) {
    pthread_setname_np(pthread_self(), "kelvastrom_job");
    Idle self;
    bool spinner = false;  // took the part of the one looking for the next job
    std::unique_lock<std::mutex> lk(lock_);
    --starting_;
    while (JobSlot* slot = next(lk, &self, spare, &spinner)) {
      lk.unlock();
      // A caller that asks again as soon as it has the reply finds this
      // thread about to look: its job waits the few microseconds this one
      // still needs, not for another thread to wake.
      run_slot(slot, [&] {
        size_t none = 0;
        spinner = spinning_.compare_exchange_strong(none, 1, std::memory_order_acq_rel);
      });
      lk.lock();
    }
    --threads_;
  }

  // Cancels again the jobs of again_ still running; with lock_ held.
  void cancel_pass(std::unique_lock<std::mutex>& lk) {
    std::vector<std::pair<JobSlot*, int>> slots;
    slots.swap(again_);
    lk.unlock();
    std::vector<std::pair<JobSlot*, int>> running;
    for (auto [slot, left] : slots) {
      bool still;
      {
        std::lock_guard<std::mutex> guard(slot->lock);
        still = left > 0 && slot->job &&
                (slot->state == JobState::cancelling || slot->state == JobState::abandoned);
        if (still) slot->job->cancel();
      }
      if (still) {
        running.emplace_back(slot, left - 1);
      } else {
        enif_release_resource(slot);
      }
    }
    lk.lock();
    again_.insert(again_.end(), running.begin(), running.end());
  }

  // Adds threads while a job has waited kStall and the process used less
  // than half of the processors meanwhile: its threads are waiting (on a
  // queue, on a feed), not computing. One thread for each job that waits
  // and that no thread being started will take: as many threads as jobs,
  // never more. Cancels the cancelled jobs again meanwhile.
  void watch() {
    pthread_setname_np(pthread_self(), "kelvastrom_jobs");
    std::unique_lock<std::mutex> lk(lock_);
    auto wall = Clock::now();
    auto cpu = process_cpu_time();
    for (;;) {
      if (queue_.empty() && again_.empty()) {
        watch_wake_.wait(lk);
        wall = Clock::now();
        cpu = process_cpu_time();
        continue;
      }
      watch_wake_.wait_for(lk, kStall);
      if (!again_.empty()) cancel_pass(lk);
      if (queue_.empty()) continue;
      const auto now = Clock::now();
      const auto used = process_cpu_time();
      const double busy = std::chrono::duration<double>(used - cpu).count() /
                          std::max(1e-9, std::chrono::duration<double>(now - wall).count());
      wall = now;
      cpu = used;
      if (now - queue_.front()->queued_at >= kStall && busy < 0.5 * base_) {
        const size_t uncovered = queue_.size() > starting_ ? queue_.size() - starting_ : 0;
        for (size_t n = uncovered; n > 0 && threads_ < max_threads_; --n) start(true);
      }
    }
  }

  std::mutex lock_;
  std::condition_variable watch_wake_;  // the queue is no longer empty
  std::deque<JobSlot*> queue_;          // jobs no idle thread was there for
  std::vector<Idle*> idle_;             // the last to go idle at the back
  std::atomic<size_t> queued_{0};       // queue_.size(), read without the lock
  std::atomic<size_t> spinning_{0};     // 1 while a thread looks for a job before it sleeps
  const unsigned base_ = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::pair<JobSlot*, int>> again_;  // cancelled while running: times left
  unsigned max_threads_ = kMaxJobThreads;
  unsigned threads_ = 0;
  unsigned starting_ = 0;  // started, not yet looking for a job
  bool started_ = false;
};

// Made on first use and never destroyed: its threads may outlive every
// module that started jobs.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void cancel_again_later(JobSlot* slot) { pool().cancel_again(slot); }

}  // namespace

void set_max_job_threads(unsigned n) { pool().set_max_threads(n); }

bool open_job_type(ErlNifEnv* env) {
  ErlNifResourceTypeInit init = {};
  init.dtor = job_destr;
  init.down = job_down;
  const auto flags = static_cast<ErlNifResourceFlags>(ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER);
  job_type = enif_open_resource_type_x(env, "job", &init, flags, nullptr);
  return job_type != nullptr;
}

ERL_NIF_TERM start_job(ErlNifEnv* env, ERL_NIF_TERM ref, std::unique_ptr<Job> job) {
  ResourcePtr<JobSlot> slot(new (enif_alloc_resource(job_type, sizeof(JobSlot))) JobSlot());
  slot->env = enif_alloc_env();
  slot->ref = enif_make_copy(slot->env, ref);
  enif_self(env, &slot->caller);
  slot->job = std::move(job);
  // A monitor costs the caller signals both ways: only for a job there
  // is a way to stop.
  slot->monitored = slot->job->cancellable() &&
                    enif_monitor_process(env, slot.get(), &slot->caller, &slot->monitor) == 0;
  const ERL_NIF_TERM term = enif_make_resource(env, slot.get());
  enif_keep_resource(slot.get());  // the pool's, released when the job is done
  bool taken;
  try {
    taken = pool().submit(slot.get());
  } catch (...) {
    enif_release_resource(slot.get());
    throw;
  }
  if (!taken) {
    // Nobody runs it: the caller is told at once instead of waiting.
    slot->state = JobState::abandoned;
    if (slot->monitored) enif_demonitor_process(env, slot.get(), &slot->monitor);
    enif_release_resource(slot.get());
    return make_error(env, atoms.busy);
  }
  return term;
}

// job_cancel(job): :cancelled if the reply will never come (the job is
// cancelled and forgotten), :replied if it is in the caller's mailbox
// already, :cancelling if the job was running and is cancelled: its reply
// comes soon and may hold what it took before it stopped (a dequeued item).
NATIVE(runtime, job_cancel, 1, 0) {
  void* obj = nullptr;
  if (!enif_get_resource(env, argv[0], job_type, &obj)) return enif_make_badarg(env);
  switch (abandon(static_cast<JobSlot*>(obj), true)) {
    case Given::replied:
      return enif_make_atom(env, "replied");
    case Given::cancelling:
      return enif_make_atom(env, "cancelling");
    default:
      return enif_make_atom(env, "cancelled");
  }
}

// job_forget(job): after :cancelling, for a reply that did not come soon
// (a kernel no cancellation reaches): :replied if it is in the caller's
// mailbox now, else :cancelled, and a reply that comes later is dropped.
NATIVE(runtime, job_forget, 1, 0) {
  void* obj = nullptr;
  if (!enif_get_resource(env, argv[0], job_type, &obj)) return enif_make_badarg(env);
  return enif_make_atom(env, abandon(static_cast<JobSlot*>(obj), false) == Given::replied ? "replied"
                                                                                           : "cancelled");
}

}  // namespace kelvastrom
