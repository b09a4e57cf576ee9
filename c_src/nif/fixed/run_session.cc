// One session step: feed one input operation, fetch one output operation.
// One session step on a graph: a session of its own for every call, one
// feed, one fetch, and the fetched tensor's rows as lists of floats.

#include <climits>
#include <cmath>
#include "nif/graph.h"
#include "vm/atoms.h"
#include "vm/dtype_table.h"
#include "vm/graph_handle.h"
#include "vm/malloc_tuning.h"
#include "vm/one_run_config.h"
#include "vm/scheduling.h"
#include "vm/status.h"
#include "vm/tensor_handle.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

// Rows and columns of the reply: a row per item of dimension 0, holding all
// of that item's values in order (as many as the other dimensions make); a
// vector of n is one row of n, a scalar one row of one. -1 columns if they
// are too many to count.
void reply_shape(const TF_Tensor* t, int64_t* rows, int64_t* cols) {
  const int ndims = TF_NumDims(t);
  *rows = ndims <= 1 ? 1 : TF_Dim(t, 0);
  uint64_t per_row = 1;
  for (int i = ndims <= 1 ? 0 : 1; i < ndims; ++i) {
    const int64_t d = TF_Dim(t, i);
    if (d < 0 || __builtin_mul_overflow(per_row, static_cast<uint64_t>(d), &per_row) ||
        per_row > INT64_MAX) {
      *cols = -1;
      return;
    }
  }
  *cols = static_cast<int64_t>(per_row);
}

// Row after row, `cols` values each, read by their own type from the start
// of `data`. False if a value has no float term (NaN, an infinity).
template <typename Elem>
bool rows_to_terms(ErlNifEnv* env, const void* data, int64_t rows, int64_t cols,
                   ERL_NIF_TERM* row_terms, ERL_NIF_TERM* value_terms) {
  const Elem* pos = static_cast<const Elem*>(data);
  for (int64_t j = 0; j < rows; ++j) {
    for (int64_t i = 0; i < cols; ++i) {
      const double v = static_cast<double>(*pos++);
      if (!std::isfinite(v)) return false;
      value_terms[i] = enif_make_double(env, v);
    }
    row_terms[j] = enif_make_list_from_array(env, value_terms, static_cast<unsigned>(cols));
  }
  return true;
}

}  // namespace

NATIVE(fixed, run_session, 5, 0) {
  // Every run makes a session of its own, which alone takes about 2 ms even
  // for a graph of one operation: no run is short enough for a normal scheduler.
  if (leave_normal_scheduler(true)) return continue_dirty<run_session>(env, "run_session", argc, argv);
  TF_Graph* graph = get_graph(env, argv[0]);
  if (!graph) return enif_make_badarg(env);
  // The input stays alive for the run even if another process puts a new
  // tensor into its handle meanwhile (it may be the output handle itself).
  TensorRef input = get_tensor(env, argv[1]);
  if (!input) return enif_make_badarg(env);
  if (!is_tensor_handle(env, argv[2])) return enif_make_badarg(env);
  CString input_name;
  CString output_name;
  if (!input_name.init(env, argv[3]) || !output_name.init(env, argv[4])) {
    return enif_make_badarg(env);
  }
  TF_Operation* input_op = TF_GraphOperationByName(graph, input_name.c_str());
  TF_Operation* output_op = TF_GraphOperationByName(graph, output_name.c_str());
  if (!input_op || !output_op) return enif_make_badarg(env);
  const TF_Output input_op_o{input_op, 0};
  const TF_Output output_op_o{output_op, 0};
  // Each call makes a session of its own, in which nothing else ever fills
  // a queue or sends a tensor: such a run would hold its scheduler for good.
  if (may_wait_for_good(graph, output_op)) {
    return make_error(env, enif_make_atom(env, "failed_precondition"));
  }

  // Ends after the session, whose deletion frees most of what the run took.
  KeepHeapTops keep_heap_tops;
  StatusPtr status(TF_NewStatus());
  SessionOptionsPtr sess_opts(TF_NewSessionOptions());
  TF_SetConfig(sess_opts.get(), kOneRunConfig, kOneRunConfigSize, status.get());
  if (failed(status.get())) return status_code_error(env, status.get());
  SessionPtr session(TF_NewSession(graph, sess_opts.get(), status.get()));
  if (failed(status.get())) return status_code_error(env, status.get());
  if (!session) return enif_make_badarg(env);

  TF_Tensor* input_value = input.get();
  TF_Tensor* fetched = nullptr;
  TF_SessionRun(session.get(), nullptr, &input_op_o, &input_value, 1, &output_op_o, &fetched, 1,
                nullptr, 0, nullptr, status.get());
  if (failed(status.get())) {
    if (fetched) TF_DeleteTensor(fetched);
    return status_code_error(env, status.get());
  }
  if (!fetched) return enif_make_badarg(env);

  // The reply is read from this call's own reference: other processes may
  // replace the handle's tensor again at any time.
  TensorRef output = adopt_tensor(fetched);
  if (!output || !replace_tensor(env, argv[2], output)) return enif_make_badarg(env);

  // The reply's values are read by their own type, for these types only.
  const TF_DataType dtype = TF_TensorType(fetched);
  if (dtype != TF_FLOAT && dtype != TF_DOUBLE && dtype != TF_INT32 && dtype != TF_INT64 &&
      dtype != TF_UINT8) {
    return enif_make_badarg(env);
  }
  const size_t elem_size = dtype_size(dtype);
  int64_t rows, cols;
  reply_shape(fetched, &rows, &cols);
  // Never read past the tensor's data, whatever its dimensions say.
  uint64_t count = 0, bytes = 0;
  if (rows < 0 || cols < 0 || rows > UINT_MAX || cols > UINT_MAX ||
      __builtin_mul_overflow(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols), &count) ||
      __builtin_mul_overflow(count, elem_size, &bytes) || bytes > TF_TensorByteSize(fetched)) {
    return enif_make_badarg(env);
  }

  // Declared rows first, so that the row array goes first.
  EnifPtr<ERL_NIF_TERM> data_list_eterm = enif_alloc_array<ERL_NIF_TERM>(rows ? rows : 1);
  EnifPtr<ERL_NIF_TERM> data_list = enif_alloc_array<ERL_NIF_TERM>(cols ? cols : 1);
  if (!data_list || !data_list_eterm) return enif_make_badarg(env);

  const void* data = TF_TensorData(fetched);
  ERL_NIF_TERM* row_terms = data_list_eterm.get();
  ERL_NIF_TERM* value_terms = data_list.get();
  bool finite = true;
  switch (dtype) {
    case TF_FLOAT:
      finite = rows_to_terms<float>(env, data, rows, cols, row_terms, value_terms);
      break;
    case TF_DOUBLE:
      finite = rows_to_terms<double>(env, data, rows, cols, row_terms, value_terms);
      break;
    case TF_INT32:
      finite = rows_to_terms<int32_t>(env, data, rows, cols, row_terms, value_terms);
      break;
    case TF_INT64:
      finite = rows_to_terms<int64_t>(env, data, rows, cols, row_terms, value_terms);
      break;
    default:
      finite = rows_to_terms<uint8_t>(env, data, rows, cols, row_terms, value_terms);
      break;
  }
  if (!finite) return enif_make_badarg(env);
  return enif_make_list_from_array(env, row_terms, static_cast<unsigned>(rows));
}

}  // namespace kelvastrom
