// The library's entry record, function table, load callback and handle types.
#include <malloc.h>

#include "atoms.h"
#include "csv.h"
#include "graph.h"
#include "graph_deleter.h"
#include "jpeg.h"
#include "matrix.h"
#include "resources.h"
#include "session.h"
#include "tensor.h"

using namespace kelvastrom;

extern "C" {

ErlNifResourceType* graph_resource = nullptr;
ErlNifResourceType* op_desc_resource = nullptr;
ErlNifResourceType* op_resource = nullptr;
ErlNifResourceType* status_resource = nullptr;
ErlNifResourceType* tensor_resource = nullptr;
ErlNifResourceType* session_resource = nullptr;
ErlNifResourceType* buffer_resource = nullptr;
ErlNifResourceType* graph_opts_resource = nullptr;

// A handle's payload is valid from its first release on (handles are made
// only once their object exists), so the destructors need no null test.
void graph_destr(ErlNifEnv* /*env*/, void* res) {
  delete_graph_later(*static_cast<TF_Graph**>(res));
}
void graph_opts_destr(ErlNifEnv* /*env*/, void* res) {
  TF_DeleteImportGraphDefOptions(*static_cast<TF_ImportGraphDefOptions**>(res));
}
void tensor_destr(ErlNifEnv* /*env*/, void* res) { TF_DeleteTensor(*static_cast<TF_Tensor**>(res)); }
void status_destr(ErlNifEnv* /*env*/, void* res) { TF_DeleteStatus(*static_cast<TF_Status**>(res)); }
void buffer_destr(ErlNifEnv* /*env*/, void* res) { TF_DeleteBuffer(*static_cast<TF_Buffer**>(res)); }
void op_desc_destr(ErlNifEnv* /*env*/, void* /*res*/) {}
void op_destr(ErlNifEnv* /*env*/, void* /*res*/) {}

void session_destr(ErlNifEnv* /*env*/, void* res) {
  TF_Status* status = TF_NewStatus();
  TF_DeleteSession(*static_cast<TF_Session**>(res), status);
  if (TF_GetCode(status) != TF_OK) {
    std::fprintf(stderr, "Error: Cannot delete session!: %s\r\n", TF_Message(status));
  }
  TF_DeleteStatus(status);
}

void tensor_deallocator(void* data, size_t /*len*/, void* /*arg*/) { free_tensor_data(data); }

void free_buffer(void* data, size_t /*length*/) { std::free(data); }

}  // extern "C"

namespace kelvastrom {

namespace {
constexpr size_t kTensorAlignment = 64;  // what TensorFlow takes over uncopied
}

// The block from enif_alloc is kept just before the aligned pointer.
void* alloc_tensor_data(size_t len) {
  const size_t extra = kTensorAlignment + sizeof(void*);
  if (len > SIZE_MAX - extra) return nullptr;
  void* raw = enif_alloc(len + extra);
  if (!raw) return nullptr;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + kTensorAlignment - 1) &
                      ~uintptr_t{kTensorAlignment - 1};
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void free_tensor_data(void* data) {
  if (data) enif_free(static_cast<void**>(data)[-1]);
}

}  // namespace kelvastrom

namespace {

ERL_NIF_TERM version(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  return enif_make_string(env, TF_Version(), ERL_NIF_LATIN1);
}

// Every call arrives on the caller's normal scheduler; those with long work
// ahead continue on a dirty one (scheduling.h).
ErlNifFunc nif_funcs[] = {
    {"create_matrix", 3, create_matrix, 0},
    {"matrix_pos", 3, matrix_pos, 0},
    {"append_to_matrix", 2, append_to_matrix, 0},
    {"size_of_matrix", 1, size_of_matrix, 0},
    {"matrix_to_lists", 1, matrix_to_lists, 0},
    {"version", 0, version, 0},
    {"read_graph", 1, read_graph, 0},
    {"get_graph_ops", 1, get_graph_ops, 0},
    {"float64_tensor", 2, float64_tensor, 0},
    {"float64_tensor", 1, float64_tensor, 0},
    {"float32_tensor", 2, float32_tensor, 0},
    {"float32_tensor", 1, float32_tensor, 0},
    {"int32_tensor", 2, int32_tensor, 0},
    {"int32_tensor", 1, int32_tensor, 0},
    {"string_tensor", 1, string_tensor, 0},
    {"tensor_datatype", 1, tensor_datatype, 0},
    {"float64_tensor_alloc", 1, float64_tensor_alloc, 0},
    {"float32_tensor_alloc", 1, float32_tensor_alloc, 0},
    {"int32_tensor_alloc", 1, int32_tensor_alloc, 0},
    {"run_session", 5, run_session, 0},
    {"load_image_as_tensor", 1, load_image_as_tensor, 0},
    {"load_csv_as_matrix", 3, load_csv_as_matrix, 0},
    {"add_scalar_to_matrix", 2, add_scalar_to_matrix, 0},
    {"subtract_scalar_from_matrix", 2, subtract_scalar_from_matrix, 0},
    {"multiply_matrix_with_scalar", 2, multiply_matrix_with_scalar, 0},
    {"divide_matrix_by_scalar", 2, divide_matrix_by_scalar, 0},
    {"add_matrices", 2, add_matrices, 0},
    {"subtract_matrices", 2, subtract_matrices, 0},
    {"tensor_to_matrix", 1, tensor_to_matrix, 0},
};

}  // namespace

extern "C" int res_loader(ErlNifEnv* env, void** /*priv_data*/, ERL_NIF_TERM /*load_info*/) {
  const auto takeover = static_cast<ErlNifResourceFlags>(ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER);
  struct {
    ErlNifResourceType** global;
    const char* name;
    ErlNifResourceDtor* destr;
  } const tf_types[] = {
      {&graph_resource, "graph", graph_destr},
      {&op_desc_resource, "op_desc", op_desc_destr},
      {&op_resource, "op", op_destr},
      {&status_resource, "status", status_destr},
      {&tensor_resource, "tensor", tensor_destr},
      {&session_resource, "session", session_destr},
      {&buffer_resource, "buffer", buffer_destr},
      {&graph_opts_resource, "graph_opts", graph_opts_destr},
  };
  for (const auto& t : tf_types) {
    *t.global = enif_open_resource_type(env, nullptr, t.name, t.destr, takeover, nullptr);
  }
  // Create only: a matrix type left from an earlier load of the module in
  // this VM makes the open fail. Any type that does open is stored, also
  // over one from an earlier load.
  ErlNifResourceType* matrix =
      enif_open_resource_type(env, nullptr, "matrix", matrix_destr, ERL_NIF_RT_CREATE, nullptr);
  if (matrix == nullptr) return -1;
  resource_type = matrix;
  init_atoms(env);
  // The VM tunes glibc's malloc at start-up, which freezes the threshold
  // above which a block gets pages of its own at 128 KiB. TensorFlow's
  // kernels allocate and free many larger blocks on every run, and each then
  // costs fresh pages and an unmap: a dense 784-1024-1024-10 run took twice
  // as long in the VM as in a plain process. Blocks up to 32 MiB (glibc's
  // largest threshold) come from the heap again and are reused.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return start_graph_deleter() ? 0 : -1;
}

// When the module's code is purged and the library goes (graphs still
// queued are deleted first).
extern "C" void res_unloader(ErlNifEnv* /*env*/, void* /*priv_data*/) { stop_graph_deleter(); }

ERL_NIF_INIT(Elixir.Kelvastrom.NIFs, nif_funcs, res_loader, nullptr, nullptr, res_unloader)
