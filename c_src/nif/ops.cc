// Eager execution of single operations. One context serves the whole VM: it
// is made on first use (making it starts TensorFlow's thread pools, which a
// program that never calls an operation should not pay for) and lives as
// long as the process.
#include "nif/ops.h"

#include <tensorflow/c/eager/c_api.h>

#include <mutex>
#include <vector>

#include "nif/tensor.h"
#include "vm/atoms.h"
#include "vm/dtypes.h"
#include "vm/status.h"
#include "vm/tensor_handle.h"

namespace kelvastrom {

namespace {

using TfeOpPtr = std::unique_ptr<TFE_Op, TfDeleter<TFE_Op, TFE_DeleteOp>>;

// The eager handles of one call, deleted when it returns.
class HandleList {
 public:
  // The destructor covers each early return of execute_op, so a call that fails halfway still
  // gives back the handles it made.
  ~HandleList() {
    for (TFE_TensorHandle* h : handles_) TFE_DeleteTensorHandle(h);
  }
  // Takes ownership of `h`. Add a handle once, and pass the list by reference: a copy would delete
  // the same handles again.
  void add(TFE_TensorHandle* h) { handles_.push_back(h); }

 private:
  std::vector<TFE_TensorHandle*> handles_;
};

// The context is static and is not deleted here, so callers borrow the pointer and must not free
// it.
TFE_Context* eager_context(TF_Status* status) {
  static std::once_flag once;
  static TFE_Context* context = nullptr;
  static TF_Code code = TF_OK;
  static std::string message;
  // Threads that arrive during the first call wait here until it is done. The lambda returns
  // normally even when TensorFlow fails, so the attempt is not repeated: later callers get the
  // stored code and message.
  std::call_once(once, [] {
    StatusPtr s(TF_NewStatus());
    TFE_ContextOptions* opts = TFE_NewContextOptions();
    context = TFE_NewContext(opts, s.get());
    TFE_DeleteContextOptions(opts);
    // The status `s` ends with the lambda, so its code and text are copied into statics for later
    // callers.
    code = TF_GetCode(s.get());
    message = TF_Message(s.get());
  });
  // A null context must not come with an OK code, or the error built from `status` would carry a
  // success code; TF_INTERNAL stands in for that case.
  if (!context) TF_SetStatus(status, code == TF_OK ? TF_INTERNAL : code, message.c_str());
  return context;
}

// Sets the status to an invalid-argument error naming the attribute.
void bad_attr(TF_Status* status, const char* name, const char* what) {
  std::string msg = std::string("attribute ") + name + ": " + what;
  TF_SetStatus(status, TF_INVALID_ARGUMENT, msg.c_str());
}

// Reads through ErlNifSInt64 because it need not be the same C++ type as int64_t. A float such as
// 2.0, or an integer beyond 64 bits, gives false and leaves `out` untouched.
bool get_int64(ErlNifEnv* env, ERL_NIF_TERM term, int64_t* out) {
  ErlNifSInt64 i;
  if (!enif_get_int64(env, term, &i)) return false;
  *out = i;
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

bool get_bool(ErlNifEnv* env, ERL_NIF_TERM term, unsigned char* out) {
  // Six bytes hold "false" and its NUL. A longer atom does not fit, so enif_get_atom returns 0 and
  // the term is refused like any non-atom.
  char atom[6];
  if (enif_get_atom(env, term, atom, sizeof atom, ERL_NIF_LATIN1) <= 0) return false;
  if (std::strcmp(atom, "true") == 0) {
    *out = 1;
  } else if (std::strcmp(atom, "false") == 0) {
    *out = 0;
  } else {
    return false;
  }
  return true;
}

// Wraps get_dtype in the (env, term, out) form that get_list calls its readers with; `env` is
// there only for that.
bool get_type(ErlNifEnv* /*env*/, ERL_NIF_TERM term, TF_DataType* out) {
  return get_dtype(term, out);
}

// A shape: a list of dimensions (-1 for an unknown one), or the atom
// unknown_rank.
bool get_shape(ErlNifEnv* env, ERL_NIF_TERM term, std::vector<int64_t>& dims, int* ndims) {
  // An atom is settled entirely in this branch: `dims` stays as it was and `ndims` becomes -1,
  // TensorFlow's mark for an unknown rank. An empty list instead gives `ndims` 0, a scalar.
  if (enif_is_atom(env, term)) {
    char atom[16];
    if (enif_get_atom(env, term, atom, sizeof atom, ERL_NIF_LATIN1) <= 0 ||
        std::strcmp(atom, "unknown_rank") != 0) {
      return false;
    }
    *ndims = -1;
    return true;
  }
  unsigned len;
  // Fails for an improper list as well as for a non-list, so the walk below finds a cell at each
  // of its `len` steps.
  if (!enif_get_list_length(env, term, &len)) return false;
  dims.resize(len);
  ERL_NIF_TERM head, tail = term;
  for (unsigned i = 0; i < len; ++i) {
    enif_get_list_cell(env, tail, &head, &tail);
    // On false `dims` may be partly filled and `ndims` is not set; callers must drop both.
    if (!get_int64(env, head, &dims[i])) return false;
  }
  *ndims = static_cast<int>(len);
  return true;
}

// The elements of a list attribute, each read by `read`.
template <typename T, typename Read>
bool get_list(ErlNifEnv* env, ERL_NIF_TERM term, std::vector<T>& out, Read read) {
  unsigned len;
  // Only a proper list has a length, so the cells read in the loop need no check of their own. An
  // empty list succeeds with `out` empty.
  if (!enif_get_list_length(env, term, &len)) return false;
  out.resize(len);
  ERL_NIF_TERM head, tail = term;
  for (unsigned i = 0; i < len; ++i) {
    enif_get_list_cell(env, tail, &head, &tail);
    T value;
    // The first element that `read` refuses ends the walk, and the callers then report the whole
    // attribute as bad.
    if (!read(env, head, &value)) return false;
    out[i] = value;
  }
  return true;
}

// Sets one attribute, reading `value` by the type the operation declares for
// `name`.
void set_attr(ErlNifEnv* env, TFE_Op* op, const char* name, ERL_NIF_TERM value, TF_Status* status) {
  // The op's own declaration picks the reader, not the shape of the Erlang term: the integer 1 is
  // stored as a float for a float attribute and refused for a boolean one. An attribute name the
  // op does not have fails in TFE_OpGetAttrType, whose error is left in `status`.
  unsigned char is_list = 0;
  const TF_AttrType type = TFE_OpGetAttrType(op, name, &is_list, status);
  if (TF_GetCode(status) != TF_OK) return;
  if (is_list) {
    unsigned len;
    if (!enif_get_list_length(env, value, &len)) return bad_attr(status, name, "expected a list");
    // TensorFlow takes list lengths as int.
    const int n = static_cast<int>(len);
    switch (type) {
      case TF_ATTR_INT: {
        std::vector<int64_t> v;
        if (!get_list(env, value, v, get_int64)) return bad_attr(status, name, "expected integers");
        return TFE_OpSetAttrIntList(op, name, v.data(), n);
      }
      case TF_ATTR_FLOAT: {
        std::vector<float> v;
        if (!get_list(env, value, v, get_float)) return bad_attr(status, name, "expected numbers");
        return TFE_OpSetAttrFloatList(op, name, v.data(), n);
      }
      case TF_ATTR_BOOL: {
        // Bytes rather than std::vector<bool>, which packs its bits and has no data() to hand to
        // TensorFlow.
        std::vector<unsigned char> v;
        if (!get_list(env, value, v, get_bool)) return bad_attr(status, name, "expected booleans");
        return TFE_OpSetAttrBoolList(op, name, v.data(), n);
      }
      case TF_ATTR_TYPE: {
        std::vector<TF_DataType> v;
        if (!get_list(env, value, v, get_type)) return bad_attr(status, name, "expected types");
        return TFE_OpSetAttrTypeList(op, name, v.data(), n);
      }
      case TF_ATTR_STRING: {
        std::vector<ErlNifBinary> bins;
        // Adapts enif_inspect_binary, which returns an int and takes the types in its own form, to
        // the reader that get_list expects.
        auto read = [](ErlNifEnv* e, ERL_NIF_TERM t, ErlNifBinary* b) {
          return enif_inspect_binary(e, t, b) != 0;
        };
        if (!get_list(env, value, bins, read)) return bad_attr(status, name, "expected binaries");
        // TensorFlow wants pointers and lengths in two parallel arrays. The pointers lead into the
        // Erlang binaries themselves, with no copy made here, which is enough for the length of
        // this call.
        std::vector<const void*> ptrs(len);
        std::vector<size_t> lens(len);
        for (unsigned i = 0; i < len; ++i) {
          ptrs[i] = bins[i].data;
          lens[i] = bins[i].size;
        }
        return TFE_OpSetAttrStringList(op, name, ptrs.data(), lens.data(), n);
      }
      case TF_ATTR_SHAPE: {
        // All three arrays get their full size first: `ptrs` points into the inner vectors, which
        // must not be resized once their address is taken. The list [[2, -1], unknown_rank] gives
        // `ndims` {2, -1}, and the second entry's dimensions are not looked at.
        std::vector<std::vector<int64_t>> shapes(len);
        std::vector<int> ndims(len);
        std::vector<const int64_t*> ptrs(len);
        ERL_NIF_TERM head, tail = value;
        for (unsigned i = 0; i < len; ++i) {
          enif_get_list_cell(env, tail, &head, &tail);
          if (!get_shape(env, head, shapes[i], &ndims[i])) {
            return bad_attr(status, name, "expected shapes");
          }
          ptrs[i] = shapes[i].data();
        }
        return TFE_OpSetAttrShapeList(op, name, ptrs.data(), ndims.data(), n, status);
      }
      // Reached for list kinds without a case above, such as lists of tensors, which a single
      // attribute does allow.
      default:
        return bad_attr(status, name, "lists of this kind are not supported");
    }
  }
  switch (type) {
    case TF_ATTR_INT: {
      int64_t v;
      if (!get_int64(env, value, &v)) return bad_attr(status, name, "expected an integer");
      // This setter takes no status, so `status` stays OK from the type lookup and execute_op goes
      // on to the next attribute.
      return TFE_OpSetAttrInt(op, name, v);
    }
    case TF_ATTR_FLOAT: {
      float v;
      if (!get_float(env, value, &v)) return bad_attr(status, name, "expected a number");
      return TFE_OpSetAttrFloat(op, name, v);
    }
    case TF_ATTR_BOOL: {
      unsigned char v;
      if (!get_bool(env, value, &v)) return bad_attr(status, name, "expected a boolean");
      return TFE_OpSetAttrBool(op, name, v);
    }
    case TF_ATTR_TYPE: {
      TF_DataType v;
      if (!get_type(env, value, &v)) return bad_attr(status, name, "expected a type");
      return TFE_OpSetAttrType(op, name, v);
    }
    case TF_ATTR_STRING: {
      ErlNifBinary bin;
      if (!enif_inspect_binary(env, value, &bin)) return bad_attr(status, name, "expected a binary");
      // Passed with its length, so a value may hold NUL bytes, unlike the attribute's name.
      return TFE_OpSetAttrString(op, name, bin.data, bin.size);
    }
    case TF_ATTR_SHAPE: {
      std::vector<int64_t> dims;
      int ndims;
      if (!get_shape(env, value, dims, &ndims)) return bad_attr(status, name, "expected a shape");
      return TFE_OpSetAttrShape(op, name, dims.data(), ndims, status);
    }
    case TF_ATTR_TENSOR: {
      // `t` holds its reference on the tensor until TFE_OpSetAttrTensor has returned.
      TensorRef t = get_tensor(env, value);
      if (!t) return bad_attr(status, name, "expected a tensor");
      return TFE_OpSetAttrTensor(op, name, t.get(), status);
    }
    default:
      return bad_attr(status, name, "attributes of this kind are not supported");
  }
}

// An eager handle over a tensor handle's tensor; it shares the tensor's
// buffer, which keeps the data alive for as long as TensorFlow needs it.
TFE_TensorHandle* eager_handle(ErlNifEnv* env, ERL_NIF_TERM term, HandleList& owned,
                               TF_Status* status) {
  // `t` ends with this function, so the eager handle cannot lean on it and must hold the buffer in
  // its own right.
  TensorRef t = get_tensor(env, term);
  if (!t) {
    TF_SetStatus(status, TF_INVALID_ARGUMENT, "inputs must be tensors or lists of tensors");
    return nullptr;
  }
  TFE_TensorHandle* h = TFE_NewTensorHandle(t.get(), status);
  if (TF_GetCode(status) != TF_OK) return nullptr;
  // Only a handle that was really made is added; on failure `h` must not reach the list's
  // destructor.
  owned.add(h);
  return h;
}

// Walks the inputs in order and adds each to `op`. It returns nothing: the first failure stops the
// walk and is left in `status`, which the caller has to check before going on.
void add_inputs(ErlNifEnv* env, TFE_Op* op, ERL_NIF_TERM inputs, HandleList& owned,
                TF_Status* status) {
  ERL_NIF_TERM input, rest = inputs;
  while (enif_get_list_cell(env, rest, &input, &rest)) {
    unsigned len;
    // The length test tells the two kinds of input apart, as a tensor handle is not a list. An
    // empty list counts as an input list of no tensors, not as a missing input.
    if (enif_get_list_length(env, input, &len)) {
      std::vector<TFE_TensorHandle*> list(len);
      ERL_NIF_TERM item, items = input;
      for (unsigned i = 0; i < len; ++i) {
        enif_get_list_cell(env, items, &item, &items);
        list[i] = eager_handle(env, item, owned, status);
        // eager_handle returns null only after setting `status`, so returning here still reports
        // the error.
        if (!list[i]) return;
      }
      TFE_OpAddInputList(op, list.data(), static_cast<int>(len), status);
    } else {
      TFE_TensorHandle* h = eager_handle(env, input, owned, status);
      if (!h) return;
      TFE_OpAddInput(op, h, status);
    }
    if (TF_GetCode(status) != TF_OK) return;
  }
}

}  // namespace

ERL_NIF_TERM execute_op(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
  CString op_name;
  // Only the outer form is checked here and answered with badarg. What is inside the inputs and
  // attributes is checked as they are read, mostly with an error in `status`.
  if (!op_name.init(env, argv[0]) || !enif_is_list(env, argv[1]) || !enif_is_list(env, argv[2])) {
    return enif_make_badarg(env);
  }
  StatusPtr status(TF_NewStatus());
  TFE_Context* ctx = eager_context(status.get());
  if (!ctx) return status_error(env, status.get());
  TfeOpPtr op(TFE_NewOp(ctx, op_name.c_str(), status.get()));
  if (TF_GetCode(status.get()) != TF_OK) return status_error(env, status.get());

  // Lives to the end of the function, so the input handles are still there when the op is
  // executed.
  HandleList owned;
  add_inputs(env, op.get(), argv[1], owned, status.get());
  if (TF_GetCode(status.get()) != TF_OK) return status_error(env, status.get());

  ERL_NIF_TERM attr, rest = argv[2];
  while (enif_get_list_cell(env, rest, &attr, &rest)) {
    int arity;
    const ERL_NIF_TERM* pair;
    CString name;
    if (!enif_get_tuple(env, attr, &arity, &pair) || arity != 2 ||
        !enif_is_binary(env, pair[0])) {
      return enif_make_badarg(env);
    }
    // The term is known to be a binary by now, so this failure is about its contents and gets an
    // error with a message instead of badarg.
    if (!name.init(env, pair[0])) {
      TF_SetStatus(status.get(), TF_INVALID_ARGUMENT, "an attribute name without NUL bytes");
      return status_error(env, status.get());
    }
    set_attr(env, op.get(), name.c_str(), pair[1], status.get());
    if (TF_GetCode(status.get()) != TF_OK) return status_error(env, status.get());
  }

  // Enough for any operation of the standard library; one with more
  // outputs is refused by TensorFlow with a message that says so.
  constexpr int kMaxOutputs = 256;
  // `num_retvals` goes in as the room in `retvals` and comes back as the number of outputs; only
  // that many entries are set.
  TFE_TensorHandle* retvals[kMaxOutputs];
  int num_retvals = kMaxOutputs;
  TFE_Execute(op.get(), retvals, &num_retvals, status.get());
  if (TF_GetCode(status.get()) != TF_OK) return status_error(env, status.get());
  // Takes the output handles before any is resolved, so that a failure halfway through the loop
  // below still deletes them all.
  HandleList results;
  for (int i = 0; i < num_retvals; ++i) results.add(retvals[i]);

  // At least one element, so that data() is a real pointer even for an op without outputs, which
  // replies {ok, []}.
  std::vector<ERL_NIF_TERM> terms(num_retvals > 0 ? num_retvals : 1);
  for (int i = 0; i < num_retvals; ++i) {
    // Resolving yields a TF_Tensor apart from the eager handle; tensor_struct takes it over, while
    // `results` still deletes the handle.
    TF_Tensor* t = TFE_TensorHandleResolve(retvals[i], status.get());
    if (TF_GetCode(status.get()) != TF_OK) return status_error(env, status.get());
    terms[i] = tensor_struct(env, t);
  }
  return make_ok(env, enif_make_list_from_array(env, terms.data(), num_retvals));
}

}  // namespace kelvastrom
