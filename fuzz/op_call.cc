// Op calls, as Kelvastrom.Ops.call makes them: an op from TensorFlow's
// registry, inputs and attributes made from the input bytes (mostly near
// what the op's definition says, sometimes not), the library's check
// against the definition, and, for a call it lets through, the eager run
// the library does (nif/op_exec.cc). What the check passes must never end
// the process in TensorFlow.
//
// TensorFlow is not instrumented; what it answers guides the fuzzer instead:
// each op run, its status code and the words of its message that do not
// come from the call mark a counter of libFuzzer's extra-counter section,
// as each kind of refusal does.
//
// Left out: ops that wait for other runs (a dequeue would wait for good),
// ops that write files or end the process, ops whose inputs are resources
// or variants (which no caller can make up). Strings, in tensors and
// attributes, come from a few fixed words: never a path.
#include <fuzzer/FuzzedDataProvider.h>
#include <tensorflow/c/c_api.h>
#include <tensorflow/c/tf_tstring.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "formats/op_def.h"
#include "formats/waiting_ops.h"
#include "nif/op_exec.h"

using namespace kelvastrom;

namespace {

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t extra_counters[16384];

void mark(const std::string& what) {
  const size_t slot = std::hash<std::string>()(what) % sizeof extra_counters;
  if (extra_counters[slot] < 255) ++extra_counters[slot];
}

std::vector<const OpDef*> ops;

bool runnable(const OpDef& def) {
  if (is_waiting_op(def.name.c_str())) return false;
  static const char* const refused[] = {"Abort", "Write", "Save", "Merge", "Summary", "Debug",
                                        "PyFunc", "Print", "Sleep", "Restore", "Checkpoint",
                                        "Remote", "Send", "Recv", "Collective", "Nccl", "Tpu",
                                        "TPU", "Xla", "_"};
  for (const char* part : refused) {
    if (def.name.find(part) != std::string::npos) return false;
  }
  for (const OpArg& arg : def.inputs) {
    if (arg.type == TF_RESOURCE || arg.type == TF_VARIANT) return false;
  }
  return true;
}

const int kTypes[] = {TF_FLOAT, TF_DOUBLE, TF_INT32, TF_INT64, TF_UINT8, TF_INT8,   TF_INT16,
                      TF_BOOL,  TF_HALF,   TF_STRING, TF_COMPLEX64, TF_BFLOAT16, TF_UINT16,
                      TF_UINT32, TF_UINT64};
const char* const kWords[] = {"", "a", "SAME", "VALID", "NHWC", "NCHW", "x y", "%d", "utf-8", "bc"};

const char* type_name(int dtype) {
  static thread_local std::string name;
  name = std::to_string(dtype);
  return name.c_str();
}

int pick_type(FuzzedDataProvider& in, const std::vector<int>& allowed) {
  if (!allowed.empty() && in.ConsumeIntegralInRange(0, 7) != 0) {
    return allowed[in.ConsumeIntegralInRange<size_t>(0, allowed.size() - 1)];
  }
  return kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
}

int64_t small_int(FuzzedDataProvider& in) {
  static const int64_t extremes[] = {std::numeric_limits<int32_t>::max(),
                                     std::numeric_limits<int32_t>::min(), int64_t{1} << 40,
                                     std::numeric_limits<int64_t>::max(),
                                     std::numeric_limits<int64_t>::min()};
  if (in.ConsumeIntegralInRange(0, 31) == 0) {
    return extremes[in.ConsumeIntegralInRange<size_t>(0, std::size(extremes) - 1)];
  }
  return in.ConsumeIntegralInRange<int64_t>(-3, 12);
}

// A tensor of at most 64 values: small integers mostly (a count or a size
// read from a tensor must not ask for gigabytes), any bits for the rest.
TF_Tensor* make_tensor(FuzzedDataProvider& in, int dtype) {
  const int rank = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(4, 6)
                                                         : in.ConsumeIntegralInRange(0, 3);
  std::vector<int64_t> dims(static_cast<size_t>(rank));
  size_t count = 1;
  for (int64_t& d : dims) {
    d = in.ConsumeIntegralInRange<int64_t>(0, count > 16 ? 1 : 4);
    count *= static_cast<size_t>(d);
  }
  const auto type = static_cast<TF_DataType>(dtype);
  if (type == TF_STRING) {
    TF_Tensor* t = TF_AllocateTensor(type, dims.data(), rank, count * sizeof(TF_TString));
    auto* strings = static_cast<TF_TString*>(TF_TensorData(t));
    for (size_t i = 0; i < count; ++i) {
      TF_StringInit(&strings[i]);
      const char* word = kWords[in.ConsumeIntegralInRange<size_t>(0, std::size(kWords) - 1)];
      TF_StringCopy(&strings[i], word, std::strlen(word));
    }
    return t;
  }
  const size_t size = TF_DataTypeSize(type);
  TF_Tensor* t = TF_AllocateTensor(type, dims.data(), rank, count * size);
  auto* bytes = static_cast<uint8_t*>(TF_TensorData(t));
  for (size_t i = 0; i < count; ++i) {
    uint8_t* v = bytes + i * size;
    std::memset(v, 0, size);
    switch (type) {
      case TF_INT32: {
        const auto x = static_cast<int32_t>(small_int(in));
        std::memcpy(v, &x, 4);
        break;
      }
      case TF_INT64: {
        const int64_t x = small_int(in);
        std::memcpy(v, &x, 8);
        break;
      }
      case TF_BOOL:
        *v = in.ConsumeBool();
        break;
      case TF_FLOAT: {
        const float x = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeFloatingPoint<float>()
                                                            : static_cast<float>(small_int(in)) / 2;
        std::memcpy(v, &x, 4);
        break;
      }
      default:
        for (size_t k = 0; k < size; ++k) v[k] = in.ConsumeIntegral<uint8_t>() % 8;
    }
  }
  return t;
}

void add_value(FuzzedDataProvider& in, const OpAttrDef& def, OpCallAttr* a,
               std::vector<std::unique_ptr<TF_Tensor, void (*)(TF_Tensor*)>>* held) {
  switch (def.kind) {
    case AttrKind::int_:
      a->ints.push_back(small_int(in));
      break;
    case AttrKind::float_: {
      static const float values[] = {0, 1, -1, 0.5f, 1e30f, std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity()};
      a->floats.push_back(values[in.ConsumeIntegralInRange<size_t>(0, std::size(values) - 1)]);
      break;
    }
    case AttrKind::bool_:
      a->bools.push_back(in.ConsumeBool());
      break;
    case AttrKind::type:
      a->types.push_back(pick_type(in, def.allowed_types));
      break;
    case AttrKind::string:
      if (!def.allowed_strings.empty() && in.ConsumeIntegralInRange(0, 7) != 0) {
        a->strings.push_back(
            def.allowed_strings[in.ConsumeIntegralInRange<size_t>(0, def.allowed_strings.size() - 1)]);
      } else {
        a->strings.push_back(kWords[in.ConsumeIntegralInRange<size_t>(0, std::size(kWords) - 1)]);
      }
      break;
    case AttrKind::shape: {
      const int rank = in.ConsumeIntegralInRange(-1, 4);
      a->ranks.push_back(rank);
      a->shapes.emplace_back();
      for (int i = 0; i < rank; ++i) a->shapes.back().push_back(in.ConsumeIntegralInRange(-2, 8));
      break;
    }
    case AttrKind::tensor: {
      TF_Tensor* t = make_tensor(in, pick_type(in, {}));
      a->tensor = t;
      held->emplace_back(t, TF_DeleteTensor);
      break;
    }
    default:
      break;  // functions and the rest: the check refuses them
  }
}

// OP_CALL_SHOW=1 prints each call that reaches TensorFlow (to replay a
// finding: _build/fuzz/op_call fuzz/findings/op_call/crash-...).
const bool show = std::getenv("OP_CALL_SHOW") != nullptr;

void describe(const OpDef& def, const OpCall& call, const std::vector<OpInput>& inputs) {
  std::fprintf(stderr, "%s(", def.name.c_str());
  for (const OpInput& in : inputs) {
    std::fprintf(stderr, in.is_list ? " [" : " ");
    for (TF_Tensor* t : in.tensors) {
      std::fprintf(stderr, "%d{", TF_TensorType(t));
      for (int d = 0; d < TF_NumDims(t); ++d) std::fprintf(stderr, d ? ",%lld" : "%lld", (long long)TF_Dim(t, d));
      std::fprintf(stderr, "} ");
    }
    if (in.is_list) std::fprintf(stderr, "]");
  }
  std::fprintf(stderr, ")");
  for (const OpCallAttr& a : call.attrs) {
    std::fprintf(stderr, " %s=", a.def->name.c_str());
    for (int64_t v : a.ints) std::fprintf(stderr, "%lld,", (long long)v);
    for (int v : a.types) std::fprintf(stderr, "t%d,", v);
    for (const std::string& v : a.strings) std::fprintf(stderr, "'%s',", v.c_str());
    for (size_t k = 0; k < a.ranks.size(); ++k) {
      std::fprintf(stderr, "[");
      for (int64_t d : a.shapes[k]) std::fprintf(stderr, "%lld ", (long long)d);
      std::fprintf(stderr, "]r%d,", a.ranks[k]);
    }
    for (float v : a.floats) std::fprintf(stderr, "%g,", v);
    for (unsigned char v : a.bools) std::fprintf(stderr, "%s,", v ? "true" : "false");
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setenv("TF_CPP_MIN_LOG_LEVEL", "3", 0);
  for (const OpDef& def : all_op_defs()) {
    if (runnable(def)) ops.push_back(&def);
  }
  return ops.empty() ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const OpDef& def = *ops[in.ConsumeIntegralInRange<size_t>(0, ops.size() - 1)];
  std::vector<std::unique_ptr<TF_Tensor, void (*)(TF_Tensor*)>> held;

  // Inputs by the definition, now and then one too many or too few, or a
  // list where one tensor goes.
  OpCall call;
  std::vector<OpInput> inputs;
  std::vector<std::pair<std::string, int>> bound;  // a type per type attribute
  auto type_of = [&](const std::string& attr_name) {
    for (const auto& [name, dtype] : bound) {
      if (name == attr_name) return dtype;
    }
    const OpAttrDef* attr = def.attr(attr_name);
    bound.emplace_back(attr_name, pick_type(in, attr ? attr->allowed_types : std::vector<int>{}));
    return bound.back().second;
  };
  size_t n_inputs = def.inputs.size();
  if (in.ConsumeIntegralInRange(0, 31) == 0) n_inputs = in.ConsumeIntegralInRange<size_t>(0, n_inputs + 1);
  for (size_t i = 0; i < n_inputs; ++i) {
    const OpArg* arg = i < def.inputs.size() ? &def.inputs[i] : nullptr;
    OpCallInput ci;
    OpInput oi;
    ci.is_list = oi.is_list = arg ? arg->is_list() != (in.ConsumeIntegralInRange(0, 31) == 0) : false;
    const size_t count = ci.is_list ? in.ConsumeIntegralInRange<size_t>(0, 3) : 1;
    for (size_t k = 0; k < count; ++k) {
      int dtype = TF_FLOAT;
      if (arg && arg->type != 0) {
        dtype = arg->type;
      } else if (arg && !arg->type_attr.empty()) {
        dtype = type_of(arg->type_attr);
      } else {
        dtype = pick_type(in, {});
      }
      if (in.ConsumeIntegralInRange(0, 31) == 0) dtype = pick_type(in, {});
      if (dtype == TF_RESOURCE || dtype == TF_VARIANT) return 0;
      TF_Tensor* t = make_tensor(in, dtype);
      held.emplace_back(t, TF_DeleteTensor);
      ci.dtypes.push_back(dtype);
      oi.tensors.push_back(t);
    }
    call.inputs.push_back(std::move(ci));
    inputs.push_back(std::move(oi));
  }

  // Attributes: the required ones mostly, the others now and then.
  // Lists of tensors are refused before the check, as the library does.
  for (const OpAttrDef& attr : def.attrs) {
    const bool give = in.ConsumeIntegralInRange(0, 3) == 0 || (!attr.has_default && in.ConsumeBool());
    if (!give || (attr.kind == AttrKind::tensor && attr.is_list)) continue;
    OpCallAttr a;
    a.def = &attr;
    a.count = attr.is_list ? in.ConsumeIntegralInRange<size_t>(0, 4) : 1;
    for (size_t k = 0; k < a.count; ++k) add_value(in, attr, &a, &held);
    if (in.ConsumeIntegralInRange(0, 63) == 0) call.attrs.push_back(a);  // given twice
    call.attrs.push_back(std::move(a));
  }

  std::string reason;
  size_t outputs = 0;
  if (!check_op_call(def, call, type_name, &reason, &outputs)) {
    mark("refused " + reason.substr(0, reason.find(':')));
    return 0;
  }
  if (show) describe(def, call, inputs);
  TF_Status* status = TF_NewStatus();
  for (TF_Tensor* t : run_op(def, call, inputs, outputs, nullptr, status)) TF_DeleteTensor(t);
  std::string kind = def.name + " " + std::to_string(TF_GetCode(status));
  const char* message = TF_Message(status);
  for (const char* p = message; *p && kind.size() < def.name.size() + 48; ++p) {
    if ((*p >= 'a' && *p <= 'z') || *p == ' ') kind.push_back(*p);
  }
  mark(kind);
  TF_DeleteStatus(status);
  return 0;
}
