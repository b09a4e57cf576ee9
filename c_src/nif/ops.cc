// Single TensorFlow operations run eagerly on tensor handles, through one
// eager context shared by the whole VM.
// Single TensorFlow operations, run eagerly. A call is read and checked
// against the op's registered definition where it is made; TensorFlow then
// runs it on one of the library's own threads (vm/jobs.h), since an op may
// wait for good (a dequeue from an empty queue), and the caller gets the
// outputs as a message.

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/waiting_ops.h"
#include "nif/op_exec.h"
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

// A type's name as Kelvastrom.Tensor writes it, in refusals.
const char* type_name(int dtype) {
  const DtypeRow* row = dtype_row(static_cast<TF_DataType>(dtype));
  return row ? row->name : kUnknownDtypeName;
}

// A refusal before TensorFlow sees the call.
struct Refusal {
  std::string reason;
};

ERL_NIF_TERM invalid_call(ErlNifEnv* env, const std::string& reason) {
  return make_error(env, enif_make_tuple2(env, atoms.invalid_op_call,
                                          make_binary(env, reason.data(), reason.size())));
}

// Whether the call's terms are small enough to read on a normal scheduler:
// at most `budget` list cells in all, two levels deep (a list of shapes).
bool small_terms(ErlNifEnv* env, ERL_NIF_TERM term, long* budget, int depth) {
  int arity;
  const ERL_NIF_TERM* items;
  if (enif_get_tuple(env, term, &arity, &items)) {
    for (int i = 0; i < arity; ++i) {
      if (!small_terms(env, items[i], budget, depth)) return false;
    }
    return true;
  }
  ERL_NIF_TERM head, tail = term;
  while (enif_get_list_cell(env, tail, &head, &tail)) {
    if (--*budget < 0) return false;
    if (depth > 0 && !small_terms(env, head, budget, depth - 1)) return false;
  }
  return true;
}

// Takes integers too, since enif_get_double refuses them and a caller may well write 1 for 1.0.
// Values are rounded to single precision: 16777217 becomes 16777216.
bool get_float(ErlNifEnv* env, ERL_NIF_TERM term, float* out) {
  double d;
  ErlNifSInt64 i;
  if (enif_get_double(env, term, &d)) {
    *out = static_cast<float>(d);
  } else if (enif_get_int64(env, term, &i)) {
    *out = static_cast<float>(i);
  } else {
    return false;
  }
  return true;
}

bool get_bool(ERL_NIF_TERM term, unsigned char* out) {
  if (enif_is_identical(term, atoms.true_)) {
    *out = 1;
  } else if (enif_is_identical(term, atoms.false_)) {
    *out = 0;
  } else {
    return false;
  }
  return true;
}

// A shape: a list of dimensions (-1 for an unknown one), or the atom
// unknown_rank.
bool get_shape(ErlNifEnv* env, ERL_NIF_TERM term, std::vector<int64_t>* dims, int* rank) {
  char atom[16];
  if (enif_get_atom(env, term, atom, sizeof atom, ERL_NIF_LATIN1) > 0) {
    if (std::strcmp(atom, "unknown_rank") != 0) return false;
    *rank = -1;
    return true;
  }
  ERL_NIF_TERM head, tail = term;
  while (enif_get_list_cell(env, tail, &head, &tail)) {
    ErlNifSInt64 dim;
    if (!enif_get_int64(env, head, &dim)) return false;
    dims->push_back(dim);
  }
  if (!enif_is_empty_list(env, tail)) return false;
  *rank = static_cast<int>(dims->size());
  return true;
}

// One value of the attribute's kind, appended to its vectors.
bool read_value(ErlNifEnv* env, ERL_NIF_TERM term, OpCallAttr* a, std::vector<TensorRef>* held) {
  switch (a->def->kind) {
    case AttrKind::int_: {
      ErlNifSInt64 v;
      if (!enif_get_int64(env, term, &v)) return false;
      a->ints.push_back(v);
      return true;
    }
    case AttrKind::float_: {
      float v;
      if (!get_float(env, term, &v)) return false;
      a->floats.push_back(v);
      return true;
    }
    case AttrKind::bool_: {
      unsigned char v;
      if (!get_bool(term, &v)) return false;
      a->bools.push_back(v);
      return true;
    }
    case AttrKind::type: {
      TF_DataType v;
      if (!get_dtype(term, &v)) return false;
      a->types.push_back(v);
      return true;
    }
    case AttrKind::string: {
      ErlNifBinary bin;
      if (!enif_inspect_binary(env, term, &bin)) return false;
      a->strings.emplace_back(reinterpret_cast<const char*>(bin.data), bin.size);
      return true;
    }
    case AttrKind::shape: {
      a->shapes.emplace_back();
      a->ranks.push_back(0);
      if (!get_shape(env, term, &a->shapes.back(), &a->ranks.back())) return false;
      // TensorFlow aborts on a shape whose running product leaves int64.
      if (a->ranks.back() > 0 && a->ranks.back() <= kMaxDims &&
          !dims_fit(a->shapes.back().data(), a->ranks.back(), true)) {
        throw Refusal{"attribute " + a->def->name +
                      ": a shape whose dimensions' running product fits int64 expected"};
      }
      return true;
    }
    case AttrKind::tensor: {
      if (a->def->is_list) return false;
      TensorRef t = get_tensor(env, term);
      if (!t) return false;
      a->tensor = t.get();
      held->push_back(std::move(t));
      return true;
    }
    default:
      return false;
  }
}

const char* expected(const OpAttrDef& def) {
  switch (def.kind) {
    case AttrKind::int_:
      return def.is_list ? "a list of integers" : "an integer";
    case AttrKind::float_:
      return def.is_list ? "a list of numbers" : "a number";
    case AttrKind::bool_:
      return def.is_list ? "a list of booleans" : "a boolean";
    case AttrKind::type:
      return def.is_list ? "a list of tensor types" : "a tensor type";
    case AttrKind::string:
      return def.is_list ? "a list of binaries" : "a binary";
    case AttrKind::shape:
      return def.is_list ? "a list of shapes" : "a shape (integers of -1 or more)";
    default:
      return "a tensor";
  }
}

// Why no value of the attribute's kind can be given; null if one can.
const char* unsupported(const OpAttrDef& def) {
  if (def.kind == AttrKind::func) return "functions cannot be given";
  if (def.kind == AttrKind::other) return "values of its kind cannot be given";
  if (def.kind == AttrKind::tensor && def.is_list) return "lists of tensors cannot be given";
  return nullptr;
}

// {name, value}: the attribute read by its definition's kind.
void read_attr(ErlNifEnv* env, const OpDef& def, ERL_NIF_TERM pair, OpCall* call,
               std::vector<TensorRef>* held) {
  int arity;
  const ERL_NIF_TERM* kv;
  ErlNifBinary name;
  if (!enif_get_tuple(env, pair, &arity, &kv) || arity != 2 ||
      !enif_inspect_binary(env, kv[0], &name)) {
    throw Refusal{"attributes are {name, value} pairs"};
  }
  const std::string attr_name(reinterpret_cast<const char*>(name.data), name.size);
  const OpAttrDef* attr = def.attr(attr_name);
  if (!attr) {
    std::string names;
    for (const OpAttrDef& a : def.attrs) names += (names.empty() ? "" : ", ") + a.name;
    throw Refusal{"has no attribute " + attr_name +
                  (names.empty() ? " (it has none)" : " (its attributes: " + names + ")")};
  }
  if (const char* why = unsupported(*attr)) throw Refusal{"attribute " + attr_name + ": " + why};
  call->attrs.emplace_back();
  OpCallAttr& a = call->attrs.back();
  a.def = attr;
  bool ok;
  if (attr->is_list) {
    ERL_NIF_TERM head, tail = kv[1];
    ok = enif_is_list(env, tail);
    while (ok && enif_get_list_cell(env, tail, &head, &tail)) {
      ok = read_value(env, head, &a, held);
      ++a.count;
    }
    ok = ok && enif_is_empty_list(env, tail);
  } else {
    ok = read_value(env, kv[1], &a, held);
    a.count = 1;
  }
  if (!ok) throw Refusal{"attribute " + attr_name + ": " + expected(*attr) + " expected"};
}

// One input: a tensor handle, or a list of them.
void read_input(ErlNifEnv* env, ERL_NIF_TERM term, OpCall* call, std::vector<OpInput>* inputs,
                std::vector<TensorRef>* held) {
  call->inputs.emplace_back();
  inputs->emplace_back();
  OpCallInput& in = call->inputs.back();
  OpInput& tensors = inputs->back();
  auto add = [&](ERL_NIF_TERM t) {
    TensorRef ref = get_tensor(env, t);
    if (!ref) throw Refusal{"inputs are tensors or lists of tensors"};
    in.dtypes.push_back(TF_TensorType(ref.get()));
    tensors.tensors.push_back(ref.get());
    held->push_back(std::move(ref));
  };
  in.is_list = tensors.is_list = enif_is_list(env, term);
  if (!in.is_list) return add(term);
  ERL_NIF_TERM head, tail = term;
  while (enif_get_list_cell(env, tail, &head, &tail)) add(head);
}

// Whether the op computes its outputs from what the call gives and nothing
// else, so that it cannot wait for good: no state (queues, variables,
// random generators), no input that is a resource, a dataset or a string
// by its definition (a file's name), no free-form text attribute (a path),
// and none of the ops that wait for other runs. Such an op runs where the
// call is, on a dirty scheduler; every other op on the library's threads.
bool self_contained(const OpDef& def) {
  if (def.is_stateful || is_waiting_op(def.name.c_str())) return false;
  for (const OpArg& arg : def.inputs) {
    if (arg.type == TF_STRING || arg.type == TF_RESOURCE || arg.type == TF_VARIANT) return false;
  }
  for (const OpAttrDef& attr : def.attrs) {
    if (attr.kind == AttrKind::string && attr.allowed_strings.empty()) return false;
  }
  return true;
}

// A queue matches a cancellation to its waiting attempt by the
// cancellation manager's address and token, stops at the first match, and
// keeps cancelled attempts until they reach its front. A manager deleted
// after its job was cancelled may come back at the same address for a new
// job, with the same first token: the new job's cancellation then finds the
// old attempt and the new one waits on (400 callers of 5 ms dequeues left
// hundreds waiting for good). So the managers of cancelled jobs are kept,
// the latest kKeptManagers of them (small objects).
constexpr size_t kKeptManagers = 16384;

void retire_cancelled_manager(TFE_CancellationManager* cm) {
  static std::mutex lock;
  static std::deque<TFE_CancellationManager*>* kept = new std::deque<TFE_CancellationManager*>();
  TFE_CancellationManager* oldest = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    kept->push_back(cm);
    if (kept->size() > kKeptManagers) {
      oldest = kept->front();
      kept->pop_front();
    }
  }
  if (oldest) TFE_DeleteCancellationManager(oldest);
}

// Attributes that are counts of threads the kernel starts (Batch's
// num_batch_threads, ThreadPoolHandle's num_threads, ...): one of two
// billion had the kernel start threads until pthread_create failed, then
// abort the VM on a CHECK, and starved every other process of the machine
// of threads meanwhile. At most kThreadsPerCore per processor are taken.
constexpr int64_t kThreadsPerCore = 4;

const char* const kThreadCountAttrs[] = {
    "num_batch_threads",  "num_threads",        "num_warmup_batch_threads", "num_reader_threads",
    "num_writer_threads", "file_parallelism",   "max_intra_op_parallelism",
};

int64_t thread_attr_bound() {
  static const int64_t bound =
      kThreadsPerCore * static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  return bound;
}

// A refusal for a thread count past the bound; empty if there is none.
std::string thread_count_refusal(const OpCall& call) {
  for (const OpCallAttr& a : call.attrs) {
    if (a.def->kind != AttrKind::int_ || a.def->is_list || a.ints.empty()) continue;
    for (const char* name : kThreadCountAttrs) {
      if (a.def->name != name || a.ints[0] <= thread_attr_bound()) continue;
      return "attribute " + a.def->name + ": at most " + std::to_string(thread_attr_bound()) +
             " threads (" + std::to_string(kThreadsPerCore) + " per processor) expected, got " +
             std::to_string(a.ints[0]);
    }
  }
  return std::string();
}

class OpJob : public Job {
 public:
  // Only a stateful op can wait on something (a queue, a peer): the
  // others need no way to be cancelled.
  explicit OpJob(const OpDef* op) : def(op) {
    if (op->is_stateful) cancel_ = TFE_NewCancellationManager();
  }
  ~OpJob() override {
    if (!cancel_) return;
    if (cancelled_.load(std::memory_order_acquire)) {
      retire_cancelled_manager(cancel_);
    } else {
      TFE_DeleteCancellationManager(cancel_);
    }
  }

  ERL_NIF_TERM run(ErlNifEnv* env) override {
    StatusPtr status(TF_NewStatus());
    if (cancelled_.load(std::memory_order_acquire)) {
      TF_SetStatus(status.get(), TF_CANCELLED, "cancelled before it ran");
      return status_error(env, status.get());
    }
    std::vector<TensorPtr> results;
    for (TF_Tensor* t : run_op(*def, call, inputs, outputs, cancel_, status.get())) {
      results.emplace_back(t);
    }
    if (failed(status.get())) return status_error(env, status.get());
    std::vector<ERL_NIF_TERM> terms;
    terms.reserve(results.size());
    for (TensorPtr& t : results) terms.push_back(tensor_struct(env, t.release()));
    return make_ok(env, enif_make_list_from_array(env, terms.data(),
                                                  static_cast<unsigned>(terms.size())));
  }

  bool cancellable() const override { return cancel_ != nullptr; }
  // A wait that is cancelled answers at once; other ops are not waited for.
  bool answers_soon_after_cancel() const override {
    return cancel_ != nullptr && is_waiting_op(def->name.c_str());
  }
  void cancel() override {
    cancelled_.store(true, std::memory_order_release);
    if (cancel_) TFE_CancellationManagerStartCancel(cancel_);
  }

  const OpDef* def;
  OpCall call;
  std::vector<OpInput> inputs;
  std::vector<TensorRef> held;  // the tensors `call` and `inputs` point to
  size_t outputs = 0;

 private:
  TFE_CancellationManager* cancel_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

// execute_op(ref, op_name, inputs, attrs, timeout_ms): `inputs` in the
// operation's order, each a tensor handle or a list of them (an input list
// such as Pack's values); `attrs` a list of {name, value} whose values are
// read by the attribute's declared kind. The call is checked against the
// op's definition here: {:error, {:invalid_op_call, reason}} if it does not
// fit, {:error, {:not_found, message}} for an op TensorFlow lacks. An op
// that computes from its inputs alone runs at once (on a dirty scheduler)
// and the result is its reply; any other op, or one with a timeout
// (timeout_ms > 0), runs on one of the library's threads and the result is
// a job handle (vm/jobs.h), the reply coming as {ref, reply}. Replies:
// {:ok, [%Kelvastrom.Tensor{}]} or {:error, {code, message}} with
// TensorFlow's own message.
NATIVE(runtime, execute_op, 5, 0) {
  CString op_name;
  if (!op_name.init(env, argv[1]) || !enif_is_list(env, argv[2]) || !enif_is_list(env, argv[3])) {
    return enif_make_badarg(env);
  }
  // The first call reads TensorFlow's op registry (milliseconds), and a
  // call with long lists of inputs or values takes long to read.
  long budget = normal_limit::kListValues;
  if (on_normal_scheduler() && (!op_defs_read() || !small_terms(env, argv[2], &budget, 1) ||
                                !small_terms(env, argv[3], &budget, 2))) {
    return continue_dirty<execute_op>(env, "execute_op", argc, argv);
  }
  const OpDef* def = find_op_def(op_name.c_str());
  if (!def) {
    const std::string message = std::string("no op named ") + op_name.c_str() + " is registered";
    return make_error(env, enif_make_tuple2(env, enif_make_atom(env, "not_found"),
                                            make_binary(env, message.data(), message.size())));
  }
  // A caller's timeout needs a job: an op running here cannot be left.
  ErlNifUInt64 timeout_ms;
  if (!enif_get_uint64(env, argv[4], &timeout_ms)) return enif_make_badarg(env);
  // A timeout would leave such a wait behind, to take an item for nobody.
  if (timeout_ms != 0 && waits_uncancellably(def->name.c_str())) {
    return invalid_call(env, "takes no timeout: TensorFlow cannot cancel its wait, which would "
                             "take an item for nobody once the caller gave up");
  }
  const bool here = timeout_ms == 0 && self_contained(*def);
  // The hand-over to a thread and the reply as a message would cost a tiny
  // op more than it does itself; a long one is on a dirty scheduler.
  if (here && on_normal_scheduler()) return continue_dirty<execute_op>(env, "execute_op", argc, argv);

  auto job = std::make_unique<OpJob>(def);
  try {
    ERL_NIF_TERM head, tail = argv[2];
    while (enif_get_list_cell(env, tail, &head, &tail)) {
      read_input(env, head, &job->call, &job->inputs, &job->held);
    }
    tail = argv[3];
    while (enif_get_list_cell(env, tail, &head, &tail)) {
      read_attr(env, *def, head, &job->call, &job->held);
    }
  } catch (const Refusal& refusal) {
    return invalid_call(env, refusal.reason);
  }
  std::string reason;
  if (!check_op_call(*def, job->call, type_name, &reason, &job->outputs)) {
    return invalid_call(env, reason);
  }
  reason = thread_count_refusal(job->call);
  if (!reason.empty()) return invalid_call(env, reason);
  if (here) return job->run(env);
  return start_job(env, argv[0], std::move(job));
}

}  // namespace kelvastrom
