// Sessions that live. Runs on one session may overlap (TensorFlow allows
// concurrent TF_SessionRun calls), but closing must wait for them: a run
// counts itself in and out under the handle's lock, and whoever leaves the
// session with no run in flight after a close (the close itself or the last
// run) deletes it. The graph handle is kept until then.
#include "nif/session.h"

#include <mutex>
#include <new>

#include "nif/graph.h"
#include "nif/session_threads.h"
#include "nif/tensor.h"
#include "vm/atoms.h"
#include "vm/status.h"
#include "vm/tensor_handle.h"

namespace kelvastrom {

namespace {

struct LiveSession {
  std::mutex lock;
  TF_Session* session = nullptr;  // null once deleted
  GraphHandle* graph = nullptr;   // kept while `session` lives
  int running = 0;                // runs in flight
  bool closing = false;           // close/1 was called: no new run starts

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

// Room for `n` values, on the stack for the usual few. Null data if memory
// is short.
template <typename T, size_t Inline = 8>
class Scratch {
 public:
  explicit Scratch(size_t n) : n_(n) {
    if (n > Inline) {
      heap_ = (SIZE_MAX / sizeof(T) < n) ? nullptr : static_cast<T*>(enif_alloc(n * sizeof(T)));
      data_ = heap_;
    } else {
      data_ = reinterpret_cast<T*>(inline_);
    }
    if (data_) {
      for (size_t i = 0; i < n_; ++i) new (&data_[i]) T();
    }
  }
  ~Scratch() {
    if (data_) {
      for (size_t i = 0; i < n_; ++i) data_[i].~T();
    }
    if (heap_) enif_free(heap_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* get() { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  size_t n_;
  T* data_ = nullptr;
  T* heap_ = nullptr;
  alignas(T) unsigned char inline_[Inline * sizeof(T)];
};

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
  enif_keep_resource(graph);
  s->session = session.release();
  s->graph = graph;
  ERL_NIF_TERM term = enif_make_resource(env, s);
  enif_release_resource(s);
  return term;
}

ERL_NIF_TERM session_new(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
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

ERL_NIF_TERM session_run(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  LiveSession* s = get_session(env, argv[0]);
  size_t nfeeds;
  unsigned nfetches, ntargets;
  if (!s || !enif_get_map_size(env, argv[1], &nfeeds) ||
      !enif_get_list_length(env, argv[2], &nfetches) ||
      !enif_get_list_length(env, argv[3], &ntargets)) {
    return enif_make_badarg(env);
  }
  RunSlot slot(s);
  if (!slot.session()) return make_error(env, atoms.closed_session);
  TF_Graph* graph = s->graph->graph;

  Scratch<TF_Output> inputs(nfeeds);
  Scratch<TF_Tensor*> input_values(nfeeds);
  Scratch<TensorRef> held(nfeeds);
  Scratch<TF_Output> outputs(nfetches);
  Scratch<TF_Tensor*> output_values(nfetches);
  Scratch<TF_Operation*> targets(ntargets);
  if (!inputs.get() || !input_values.get() || !held.get() || !outputs.get() ||
      !output_values.get() || !targets.get()) {
    return enif_make_badarg(env);
  }

  ErlNifMapIterator iter;
  if (!enif_map_iterator_create(env, argv[1], &iter, ERL_NIF_MAP_ITERATOR_FIRST)) {
    return enif_make_badarg(env);
  }
  ERL_NIF_TERM key, value, refusal;
  for (size_t i = 0; enif_map_iterator_get_pair(env, &iter, &key, &value); ++i) {
    enif_map_iterator_next(env, &iter);
    if (!resolve_output(env, graph, key, &inputs[i], &refusal)) {
      enif_map_iterator_destroy(env, &iter);
      return refusal;
    }
    held[i] = feed_tensor(env, value);
    if (!held[i]) {
      enif_map_iterator_destroy(env, &iter);
      return enif_make_badarg(env);
    }
    input_values[i] = held[i].get();
  }
  enif_map_iterator_destroy(env, &iter);

  ERL_NIF_TERM list = argv[2], head;
  for (unsigned i = 0; enif_get_list_cell(env, list, &head, &list); ++i) {
    if (!resolve_output(env, graph, head, &outputs[i], &refusal)) return refusal;
  }
  list = argv[3];
  for (unsigned i = 0; enif_get_list_cell(env, list, &head, &list); ++i) {
    if (!resolve_operation(env, graph, head, &targets[i], &refusal)) return refusal;
  }

  // TensorFlow refuses a run with nothing to do; it would do nothing.
  if (nfetches == 0 && ntargets == 0) return make_ok(env, enif_make_list(env, 0));

  StatusPtr status(TF_NewStatus());
  TF_SessionRun(slot.session(), nullptr, inputs.get(), input_values.get(),
                static_cast<int>(nfeeds), outputs.get(), output_values.get(),
                static_cast<int>(nfetches), targets.get(), static_cast<int>(ntargets), nullptr,
                status.get());
  const bool ok = TF_GetCode(status.get()) == TF_OK;

  // Every fetched tensor is owned here until a handle takes it.
  ERL_NIF_TERM result = enif_make_list(env, 0);
  bool failed = !ok;
  ERL_NIF_TERM failure = atoms.nil;
  for (unsigned i = nfetches; i-- > 0;) {
    TF_Tensor* t = output_values[i];
    if (failed || !t) {
      if (t) TF_DeleteTensor(t);
      if (!failed) failure = enif_make_badarg(env);
      failed = true;
      continue;
    }
    ERL_NIF_TERM tensor = tensor_struct(env, t);
    if (enif_is_exception(env, tensor)) {
      failure = tensor;
      failed = true;
      continue;
    }
    result = enif_make_list_cell(env, tensor, result);
  }
  if (!ok) return status_error(env, status.get(), atoms.run_failed);
  if (failed) return failure;
  return make_ok(env, result);
}

ERL_NIF_TERM session_close(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  LiveSession* s = get_session(env, argv[0]);
  if (!s) return enif_make_badarg(env);
  {
    std::lock_guard<std::mutex> guard(s->lock);
    s->closing = true;
  }
  s->end_if_idle();
  return atoms.ok;
}

}  // namespace kelvastrom
