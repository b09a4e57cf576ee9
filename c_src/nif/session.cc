// Sessions that live. Runs on one session may overlap (TensorFlow allows
// concurrent TF_SessionRun calls); they run on the library's own threads
// (vm/jobs.h). A run counts itself in and out under the handle's lock;
// closing cancels the runs in flight, and whoever leaves the session with
// no run in flight after a close (the close itself or the last run)
// deletes it. The graph handle is kept until then.
#include "nif/session.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "nif/graph.h"
#include "nif/session_threads.h"
#include "nif/tensor.h"
#include "vm/atoms.h"
#include "vm/dtypes.h"
#include "vm/jobs.h"
#include "vm/scheduling.h"
#include "vm/shape.h"
#include "vm/status.h"
#include "vm/tensor_handle.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

struct LiveSession {
  std::mutex lock;
  TF_Session* session = nullptr;  // null once deleted
  GraphHandle* graph = nullptr;   // kept while `session` lives
  int running = 0;                // runs in flight
  bool closing = false;           // close/1 was called: no new run starts
  // The graph has an op that may wait for other runs (a queue's), so its
  // runs go to the library's threads; the others run on dirty schedulers.
  bool may_wait = true;
  // Its runs hand each operation to TensorFlow's inter-op pool: the
  // iterations of a while loop overlap there (a two-layer LSTM at batch 32
  // took 102-112 ms with its operations on the calling thread, 84-92 ms
  // in the pool). The others run theirs on the calling thread.
  bool use_inter_op_pool = true;

  // The one way a session ends: whoever leaves it closed with no run in
  // flight (the close itself, the last run, the destructor) takes the
  // session and the graph out under the lock and deletes them outside it.
  void end_if_idle() {
    TF_Session* doomed = nullptr;
    GraphHandle* graph_held = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (running == 0 && closing && session) {
        doomed = session;
        graph_held = graph;
        session = nullptr;
        graph = nullptr;
      }
    }
    if (!doomed) return;
    close_and_delete_session(doomed);
    enif_release_resource(graph_held);
  }
};

ErlNifResourceType* session_type = nullptr;

// No run can be in flight here: each holds the handle's term.
void session_destr(ErlNifEnv* /*env*/, void* obj) {
  auto* s = static_cast<LiveSession*>(obj);
  s->closing = true;
  s->end_if_idle();
  s->~LiveSession();
}

LiveSession* get_session(ErlNifEnv* env, ERL_NIF_TERM term) {
  void* obj = nullptr;
  if (!enif_get_resource(env, term, session_type, &obj)) return nullptr;
  return static_cast<LiveSession*>(obj);
}

// A run's place on the session: while held, the session is not deleted.
class RunSlot {
 public:
  explicit RunSlot(LiveSession* s) : s_(s) {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->session && !s->closing) {
      ++s->running;
      session_ = s->session;
    }
  }
  ~RunSlot() {
    if (!session_) return;
    {
      std::lock_guard<std::mutex> guard(s_->lock);
      --s_->running;
    }
    s_->end_if_idle();
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  TF_Session* session() const { return session_; }

 private:
  LiveSession* s_;
  TF_Session* session_ = nullptr;
};

// {:error, {:invalid_argument, argument, expected}}: what the caller gave
// `argument` as, in the words of Kelvastrom.Error.
ERL_NIF_TERM invalid(ErlNifEnv* env, ERL_NIF_TERM argument, const std::string& expected) {
  return make_error(env, enif_make_tuple3(env, atoms.invalid_argument, argument,
                                          make_binary(env, expected.data(), expected.size())));
}

// A name for a message: its text in quotes, as Elixir writes a string
// (cut short).
std::string quoted(ErlNifEnv* env, ERL_NIF_TERM name) {
  ErlNifBinary bin;
  if (!enif_inspect_binary(env, name, &bin)) return "a name";
  constexpr size_t kShown = 60;
  size_t shown = std::min(bin.size, kShown);
  // Cut at a character's start, so that the message stays UTF-8.
  while (shown < bin.size && shown > 0 && (bin.data[shown] & 0xC0) == 0x80) --shown;
  const std::string text(reinterpret_cast<const char*>(bin.data), shown);
  return "\"" + text + (shown < bin.size ? "...\"" : "\"");
}

// A list of names (binaries) ends properly: false otherwise.
bool names_list(ErlNifEnv* env, ERL_NIF_TERM list) {
  ERL_NIF_TERM head;
  while (enif_get_list_cell(env, list, &head, &list)) {
    if (!enif_is_binary(env, head)) return false;
  }
  return enif_is_empty_list(env, list);
}

// A feed's tensor: a %Kelvastrom.Tensor{} or its handle.
TensorRef feed_tensor(ErlNifEnv* env, ERL_NIF_TERM value) {
  ERL_NIF_TERM ref;
  if (enif_is_map(env, value) && enif_get_map_value(env, value, atoms.ref, &ref)) value = ref;
  return get_tensor(env, value);
}

}  // namespace

bool open_session_type(ErlNifEnv* env) {
  return open_handle_type(env, "live_session", session_destr, true, &session_type);
}

ERL_NIF_TERM make_session_handle(ErlNifEnv* env, SessionPtr session, GraphHandle* graph) {
  void* obj = enif_alloc_resource(session_type, sizeof(LiveSession));
  if (!obj) return enif_make_badarg(env);
  auto* s = new (obj) LiveSession();
  // Made on dirty schedulers only (Session.new, SavedModel.load): the walk
  // over a large graph is long.
  s->may_wait = may_wait_for_good(graph->graph, nullptr);
  s->use_inter_op_pool = may_loop(graph->graph);
  enif_keep_resource(graph);
  s->session = session.release();
  s->graph = graph;
  ERL_NIF_TERM term = enif_make_resource(env, s);
  enif_release_resource(s);
  return term;
}

// session_new(graph, config, own_intra_pool): config is a serialized
// ConfigProto (may be empty); own_intra_pool gives the session an intra-op
// thread pool of its own, of the config's size.
NATIVE(runtime, session_new, 3, kDirty) {
  GraphHandle* graph = get_graph_handle(env, argv[0]);
  ErlNifBinary config;
  const bool own_intra_pool = enif_is_identical(argv[2], atoms.true_);
  if (!graph || !enif_inspect_binary(env, argv[1], &config) ||
      (!own_intra_pool && !enif_is_identical(argv[2], atoms.false_))) {
    return enif_make_badarg(env);
  }

  StatusPtr status(TF_NewStatus());
  SessionOptionsPtr opts(TF_NewSessionOptions());
  if (config.size) {
    TF_SetConfig(opts.get(), config.data, config.size, status.get());
    if (failed(status.get())) return status_error(env, status.get(), atoms.tensorflow_error);
  }
  SessionPtr session(new_session(graph->graph, opts.get(), own_intra_pool, status.get()));
  if (failed(status.get()) || !session) {
    return status_error(env, status.get(), atoms.tensorflow_error);
  }
  ERL_NIF_TERM term = make_session_handle(env, std::move(session), graph);
  if (enif_is_exception(env, term)) return term;
  return make_ok(env, term);
}

namespace {

// A run on one of the library's threads: TensorFlow may keep a run waiting
// for good (on a queue nothing fills), which must hold no scheduler.
class RunJob : public Job {
 public:
  explicit RunJob(LiveSession* s) : s_(s) { enif_keep_resource(s); }
  ~RunJob() override {
    slot.reset();  // may delete a closed session, before its handle goes
    enif_release_resource(s_);
  }

  ERL_NIF_TERM run(ErlNifEnv* env) override {
    TF_Buffer options{run_options.data(), run_options.size(), nullptr};
    std::vector<TF_Tensor*> fetched(outputs.size(), nullptr);
    StatusPtr status(TF_NewStatus());
    TF_SessionRun(slot->session(), run_options.empty() ? nullptr : &options, inputs.data(),
                  input_values.data(), static_cast<int>(inputs.size()), outputs.data(),
                  fetched.data(), static_cast<int>(outputs.size()), targets.data(),
                  static_cast<int>(targets.size()), nullptr, status.get());
    // Every fetched tensor is owned here until a handle takes it.
    std::vector<TensorPtr> owned(fetched.begin(), fetched.end());
    if (failed(status.get())) {
      // A close cancels the runs in flight.
      std::lock_guard<std::mutex> guard(s_->lock);
      if (s_->closing) return make_error(env, atoms.closed_session);
      return status_error(env, status.get(), atoms.run_failed);
    }
    std::vector<ERL_NIF_TERM> terms;
    for (TensorPtr& t : owned) {
      if (!t) {
        return make_error(env, enif_make_tuple3(env, atoms.run_failed, enif_make_atom(env, "internal"),
                                                make_binary(env, "TensorFlow fetched no tensor")));
      }
      terms.push_back(tensor_struct(env, t.release()));
    }
    return make_ok(env, enif_make_list_from_array(env, terms.data(), static_cast<unsigned>(terms.size())));
  }

  std::unique_ptr<RunSlot> slot;
  std::vector<TF_Output> inputs;
  std::vector<TF_Tensor*> input_values;
  std::vector<TensorRef> held;  // what input_values point to
  std::vector<TF_Output> outputs;
  std::vector<TF_Operation*> targets;
  std::string run_options;  // a serialized RunOptions, or empty for none

 private:
  LiveSession* s_;
};

// A RunOptions with timeout_in_ms (field 2, a varint), or, for a run with
// no timeout, inter_op_thread_pool -1 (field 3): the run's operations then
// run one after another on the calling thread instead of each being handed
// to TensorFlow's inter-op pool and waited for. Each operation still spreads
// its own work over the intra-op pool.
std::string run_options(uint64_t timeout_ms, bool on_calling_thread) {
  std::string bytes;
  if (timeout_ms != 0) {
    bytes.push_back('\x10');
    for (uint64_t v = timeout_ms;; v >>= 7) {
      bytes.push_back(static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
  } else if (on_calling_thread) {
    // -1 as a varint: ten bytes, as protobuf writes a negative int32.
    bytes = std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  }
  return bytes;
}

// Where the graph fixes the feed's rank, the feed has that rank, and each
// dimension the graph fixes; false with the refusal otherwise.
bool feed_fits(ErlNifEnv* env, TF_Graph* graph, TF_Output input, const TF_Tensor* t,
               ERL_NIF_TERM name, ERL_NIF_TERM* refusal) {
  StatusPtr status(TF_NewStatus());
  const int rank = TF_GraphGetTensorNumDims(graph, input, status.get());
  if (failed(status.get()) || rank < 0 || rank > kMaxDims) return true;
  int64_t want[kMaxDims];
  TF_GraphGetTensorShape(graph, input, want, rank, status.get());
  if (failed(status.get())) return true;
  const int got_rank = TF_NumDims(t);
  bool fits = got_rank == rank;
  int64_t got[kMaxDims];
  for (int i = 0; i < got_rank && i < kMaxDims; ++i) {
    got[i] = TF_Dim(t, i);
    fits = fits && (want[i] < 0 || want[i] == got[i]);
  }
  if (fits) return true;
  *refusal = make_error(env, enif_make_tuple4(env, atoms.feed_shape_mismatch, name,
                                              shape_tuple(env, got, got_rank),
                                              shape_tuple(env, want, rank)));
  return false;
}

// The graph's type at `input` is the feed's, where the library has a name
// for both (a reference type as its value type); false with the refusal
// otherwise. TensorFlow's own message names neither the input nor the
// graph's name for it.
bool feed_type_fits(ErlNifEnv* env, TF_Output input, const TF_Tensor* t, ERL_NIF_TERM name,
                    ERL_NIF_TERM* refusal) {
  constexpr int kRefOffset = 100;  // DT_FLOAT_REF is DT_FLOAT + 100, and so on
  int want = TF_OperationOutputType(input);
  if (want > kRefOffset) want -= kRefOffset;
  const TF_DataType got = TF_TensorType(t);
  const auto want_type = static_cast<TF_DataType>(want);
  if (got == want_type || !dtype_row(want_type) || !dtype_row(got)) return true;
  *refusal = make_error(env, enif_make_tuple4(env, atoms.feed_dtype_mismatch, name, dtype_atom(got),
                                              dtype_atom(want_type)));
  return false;
}

}  // namespace

// session_run(ref, session, feeds, fetches, targets, timeout_ms): feeds a
// map of names to tensors, fetches and targets lists of names, timeout_ms
// TensorFlow's deadline for the run (0 for none). Arguments of the wrong
// kind ({:invalid_argument, argument, expected}), names the graph lacks, a
// feed of a type or shape the graph does not take and a closed session are
// refused here, with the reason the caller gets. A run of a graph without
// ops that wait for other runs, and without a timeout, takes place on a
// dirty scheduler and the result is its reply;
// any other goes to one of the library's threads and the result is a job
// handle (vm/jobs.h), the reply coming as {ref, reply}.
NATIVE(runtime, session_run, 6, 0) {
  LiveSession* s = get_session(env, argv[1]);
  size_t nfeeds;
  unsigned nfetches, ntargets;
  ErlNifUInt64 timeout_ms;
  if (!enif_get_uint64(env, argv[5], &timeout_ms)) return enif_make_badarg(env);
  if (!s) return invalid(env, atoms.session, "a Kelvastrom.Session");
  if (!enif_get_map_size(env, argv[2], &nfeeds)) {
    return invalid(env, atoms.feeds, "a map of names to tensors");
  }
  if (!enif_get_list_length(env, argv[3], &nfetches) || !names_list(env, argv[3])) {
    return invalid(env, atoms.fetches, "a list of names (strings)");
  }
  if (!enif_get_list_length(env, argv[4], &ntargets) || !names_list(env, argv[4])) {
    return invalid(env, atoms.targets, "a list of operation names (strings)");
  }
  // A run that cannot wait for other runs, and has no timeout for its
  // caller to give up at, runs on a dirty scheduler: the hand-over to a
  // thread and the reply as a message would cost a small graph much of its
  // time. Names are looked up where the call is, unless they are very many.
  const bool here = timeout_ms == 0 && !s->may_wait;
  if (leave_normal_scheduler(here || nfeeds + nfetches + ntargets > normal_limit::kOperations)) {
    return continue_dirty<session_run>(env, "session_run", argc, argv);
  }
  auto job = std::make_unique<RunJob>(s);
  job->slot = std::make_unique<RunSlot>(s);
  if (!job->slot->session()) return make_error(env, atoms.closed_session);
  TF_Graph* graph = s->graph->graph;

  ErlNifMapIterator iter;
  if (!enif_map_iterator_create(env, argv[2], &iter, ERL_NIF_MAP_ITERATOR_FIRST)) {
    return enif_make_badarg(env);
  }
  ERL_NIF_TERM key, value, refusal = 0;
  bool ok = true;
  for (; ok && enif_map_iterator_get_pair(env, &iter, &key, &value);
       enif_map_iterator_next(env, &iter)) {
    TF_Output input;
    TensorRef tensor;
    if (!enif_is_binary(env, key)) {
      refusal = invalid(env, atoms.feeds,
                        "a map of names (strings) to tensors, got a key that is no string");
      ok = false;
      continue;
    }
    ok = resolve_output(env, graph, key, &input, &refusal);
    if (ok) tensor = feed_tensor(env, value);
    if (ok && !tensor) {
      refusal = invalid(env, atoms.feeds,
                        "a map of names (strings) to tensors, got no tensor for " + quoted(env, key));
      ok = false;
    }
    ok = ok && feed_type_fits(env, input, tensor.get(), key, &refusal);
    ok = ok && feed_fits(env, graph, input, tensor.get(), key, &refusal);
    if (ok) {
      job->inputs.push_back(input);
      job->input_values.push_back(tensor.get());
      job->held.push_back(std::move(tensor));
    }
  }
  enif_map_iterator_destroy(env, &iter);
  if (!ok) return refusal;

  ERL_NIF_TERM list = argv[3], head;
  while (enif_get_list_cell(env, list, &head, &list)) {
    job->outputs.emplace_back();
    if (!resolve_output(env, graph, head, &job->outputs.back(), &refusal)) return refusal;
  }
  list = argv[4];
  while (enif_get_list_cell(env, list, &head, &list)) {
    job->targets.emplace_back();
    if (!resolve_operation(env, graph, head, &job->targets.back(), &refusal)) return refusal;
  }

  // TensorFlow refuses a run with nothing to do; it would do nothing.
  if (nfetches == 0 && ntargets == 0) return make_ok(env, enif_make_list(env, 0));
  job->run_options = run_options(timeout_ms, here && !s->use_inter_op_pool);
  if (here) return job->run(env);
  return start_job(env, argv[0], std::move(job));
}

NATIVE(runtime, session_close, 1, kDirty) {
  LiveSession* s = get_session(env, argv[0]);
  if (!s) return enif_make_badarg(env);
  {
    // Closing cancels the runs in flight (they answer closed), also one
    // that waits for good; the last of them to leave deletes the session.
    // Under the lock, so that none deletes it meanwhile.
    std::lock_guard<std::mutex> guard(s->lock);
    s->closing = true;
    if (s->session) {
      StatusPtr status(TF_NewStatus());
      TF_CloseSession(s->session, status.get());
    }
  }
  s->end_if_idle();
  return atoms.ok;
}

}  // namespace kelvastrom
