/*
 * Runs one TensorFlow op eagerly and keeps a parsed, name-indexed copy of the ops TensorFlow has
 * registered. Lookups take the current registry through an atomic pointer and fall back to a mutex
 * only for the first read; a reread publishes a new registry beside the old one. A definition
 * found there, with a call checked against it, goes to run_op, which builds the op on the shared
 * eager context, executes it and turns the output handles into plain tensors. Failures travel in
 * the TF_Status, so callers test that and not the returned vector.
 */
#include "nif/op_exec.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kelvastrom {

namespace {

struct OpDeleter {
  void operator()(TFE_Op* op) const { TFE_DeleteOp(op); }
};
using OpPtr = std::unique_ptr<TFE_Op, OpDeleter>;

// The eager handles of one call, deleted when it returns.
class Handles {
 public:
  ~Handles() {
    for (TFE_TensorHandle* h : handles_) TFE_DeleteTensorHandle(h);
  }
  // Takes ownership: a handle added here must not be deleted elsewhere.
  void add(TFE_TensorHandle* h) { handles_.push_back(h); }

 private:
  std::vector<TFE_TensorHandle*> handles_;
};

// by_name points into defs, so defs must not grow or be reordered once the index is built.
struct Registry {
  std::vector<OpDef> defs;
  std::unordered_map<std::string, const OpDef*> by_name;
};

// Read on first use, and again after an op library added definitions. A
// registry read before stays alive: callers may hold its definitions.
std::mutex registry_lock;
// Null until the first read. Stored only under registry_lock, and only once the registry is
// complete, so the acquire loads see it filled.
std::atomic<const Registry*> registry{nullptr};

// Takes no lock itself; both callers hold registry_lock.
const Registry* read_registry() {
  auto* r = new Registry();
  TF_Buffer* list = TF_GetAllOpList();
  if (read_op_list(static_cast<const uint8_t*>(list->data), list->length, &r->defs) !=
      OpListResult::ok) {
    r->defs.clear();  // no op can be checked, so none is run
  }
  TF_DeleteBuffer(list);
  // Indexed only after parsing, when the elements of defs no longer move. If a name occurs twice,
  // emplace keeps the first definition.
  for (const OpDef& def : r->defs) r->by_name.emplace(def.name, &def);
  return r;
}

const Registry& op_registry() {
  if (const Registry* r = registry.load(std::memory_order_acquire)) return *r;
  std::lock_guard<std::mutex> hold(registry_lock);
  // Looked at again under the lock: another thread may have read the registry while this one
  // waited.
  const Registry* r = registry.load(std::memory_order_acquire);
  if (!r) {
    r = read_registry();
    registry.store(r, std::memory_order_release);
  }
  return *r;
}

// Scalar kinds read element 0, so the vector of the attribute's kind must hold a value; list kinds
// pass `count`, which must equal that vector's length. Only the shape, tensor and unsupported
// cases can set `status`.
void set_attr(TFE_Op* op, const OpCallAttr& a, TF_Status* status) {
  const char* name = a.def->name.c_str();
  const int n = static_cast<int>(a.count);
  if (!a.def->is_list) {
    switch (a.def->kind) {
      case AttrKind::int_:
        return TFE_OpSetAttrInt(op, name, a.ints[0]);
      case AttrKind::float_:
        return TFE_OpSetAttrFloat(op, name, a.floats[0]);
      case AttrKind::bool_:
        return TFE_OpSetAttrBool(op, name, a.bools[0]);
      case AttrKind::type:
        return TFE_OpSetAttrType(op, name, static_cast<TF_DataType>(a.types[0]));
      case AttrKind::string:
        return TFE_OpSetAttrString(op, name, a.strings[0].data(), a.strings[0].size());
      case AttrKind::shape:
        return TFE_OpSetAttrShape(op, name, a.shapes[0].data(), a.ranks[0], status);
      case AttrKind::tensor:
        return TFE_OpSetAttrTensor(op, name, static_cast<TF_Tensor*>(const_cast<void*>(a.tensor)),
                                   status);
      default:
        return TF_SetStatus(status, TF_UNIMPLEMENTED, "an attribute of an unsupported kind");
    }
  }
  switch (a.def->kind) {
    case AttrKind::int_:
      return TFE_OpSetAttrIntList(op, name, a.ints.data(), n);
    case AttrKind::float_:
      return TFE_OpSetAttrFloatList(op, name, a.floats.data(), n);
    case AttrKind::bool_:
      return TFE_OpSetAttrBoolList(op, name, a.bools.data(), n);
    case AttrKind::type: {
      std::vector<TF_DataType> types;
      for (int t : a.types) types.push_back(static_cast<TF_DataType>(t));
      return TFE_OpSetAttrTypeList(op, name, types.data(), n);
    }
    case AttrKind::string: {
      std::vector<const void*> values;
      std::vector<size_t> lengths;
      for (const std::string& s : a.strings) {
        values.push_back(s.data());
        lengths.push_back(s.size());
      }
      return TFE_OpSetAttrStringList(op, name, values.data(), lengths.data(), n);
    }
    // The rank is passed beside each pointer because the dimensions alone are ambiguous: shapes
    // [2, 3], [] and unknown_rank give ranks 2, 0 and -1, and the last two both have no
    // dimensions.
    case AttrKind::shape: {
      std::vector<const int64_t*> dims;
      for (const std::vector<int64_t>& s : a.shapes) dims.push_back(s.data());
      return TFE_OpSetAttrShapeList(op, name, dims.data(), a.ranks.data(), n, status);
    }
    default:
      return TF_SetStatus(status, TF_UNIMPLEMENTED, "a list attribute of an unsupported kind");
  }
}

bool failed(TF_Status* status) { return TF_GetCode(status) != TF_OK; }

}  // namespace

const OpDef* find_op_def(const std::string& name) {
  const Registry& r = op_registry();
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

const std::vector<OpDef>& all_op_defs() { return op_registry().defs; }

bool op_defs_read() { return registry.load(std::memory_order_acquire) != nullptr; }

// The new registry is built in full before the store, so lookups meanwhile go on with the old one
// without waiting.
void reread_op_defs() {
  std::lock_guard<std::mutex> hold(registry_lock);
  if (registry.load(std::memory_order_acquire)) registry.store(read_registry(), std::memory_order_release);
}

std::vector<std::string> unregistered_ops(const std::vector<std::string>& names) {
  // One registry serves the whole loop, even if a reread happens meanwhile.
  const Registry& r = op_registry();
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    if (r.by_name.find(name) == r.by_name.end()) missing.push_back(name);
  }
  return missing;
}

TFE_Context* eager_context(TF_Status* status) {
  // The outcome is kept for the life of the process: after a failure, later calls report the same
  // code and message and do not try again.
  static std::once_flag once;
  static TFE_Context* context = nullptr;
  static TF_Code code = TF_OK;
  static std::string message;
  std::call_once(once, [] {
    TF_Status* s = TF_NewStatus();
    TFE_ContextOptions* opts = TFE_NewContextOptions();
    context = TFE_NewContext(opts, s);
    TFE_DeleteContextOptions(opts);
    code = TF_GetCode(s);
    message = TF_Message(s);
    TF_DeleteStatus(s);
  });
  // TF_INTERNAL stands in for an OK code, so a null context never comes with a status that reads
  // as success.
  if (!context) TF_SetStatus(status, code == TF_OK ? TF_INTERNAL : code, message.c_str());
  return context;
}

// Each stage stops at the first failure with an empty result. An op without outputs also gives an
// empty result, so only `status` tells the two apart.
std::vector<TF_Tensor*> run_op(const OpDef& def, const OpCall& call,
                               const std::vector<OpInput>& inputs, size_t outputs,
                               TFE_CancellationManager* cancel, TF_Status* status) {
  std::vector<TF_Tensor*> results;
  TFE_Context* ctx = eager_context(status);
  if (!ctx) return results;
  OpPtr op(TFE_NewOp(ctx, def.name.c_str(), status));
  if (failed(status)) return results;
  for (const OpCallAttr& a : call.attrs) {
    set_attr(op.get(), a, status);
    if (failed(status)) return results;
  }
  // Each eager handle shares its tensor's buffer, which keeps the data
  // alive for as long as TensorFlow needs it.
  Handles handles;
  for (const OpInput& in : inputs) {
    std::vector<TFE_TensorHandle*> list;
    for (TF_Tensor* t : in.tensors) {
      TFE_TensorHandle* h = TFE_NewTensorHandle(t, status);
      if (failed(status)) return results;
      // Added before the next call that can fail, so each early return still deletes it.
      handles.add(h);
      list.push_back(h);
    }
    if (in.is_list) {
      TFE_OpAddInputList(op.get(), list.data(), static_cast<int>(list.size()), status);
    } else {
      // An input that is no list must hold exactly one tensor, as read_input ensures.
      TFE_OpAddInput(op.get(), list[0], status);
    }
    if (failed(status)) return results;
  }
  if (cancel) TFE_OpSetCancellationManager(op.get(), cancel, status);
  if (failed(status)) return results;

  // With no outputs one slot is still allocated, so data() points to real storage; `count` stays
  // 0.
  std::vector<TFE_TensorHandle*> retvals(outputs ? outputs : 1);
  // Goes in as the room in retvals and comes back as the number of outputs, which the loops below
  // use.
  int count = static_cast<int>(outputs);
  TFE_Execute(op.get(), retvals.data(), &count, status);
  if (failed(status)) return results;
  Handles outs;
  // All handles are owned before the first is resolved, so a failure midway leaks none.
  for (int i = 0; i < count; ++i) outs.add(retvals[i]);
  results.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    TF_Tensor* t = TFE_TensorHandleResolve(retvals[i], status);
    if (failed(status)) {
      // The caller gets all outputs or none: if the third fails to resolve, the first two are
      // deleted here.
      for (TF_Tensor* r : results) TF_DeleteTensor(r);
      results.clear();
      return results;
    }
    results.push_back(t);
  }
  return results;
}

}  // namespace kelvastrom
