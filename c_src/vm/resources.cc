#include "vm/resources.h"

#include "vm/atoms.h"
#include "vm/graph_deleter.h"
#include "vm/matrix.h"
#include "vm/tensor_handle.h"

namespace kelvastrom {

ErlNifResourceType* graph_resource = nullptr;
ErlNifResourceType* op_desc_resource = nullptr;
ErlNifResourceType* op_resource = nullptr;
ErlNifResourceType* status_resource = nullptr;
ErlNifResourceType* tensor_resource = nullptr;
ErlNifResourceType* session_resource = nullptr;
ErlNifResourceType* buffer_resource = nullptr;
ErlNifResourceType* graph_opts_resource = nullptr;

namespace {

// A handle's payload is valid from its first release on (handles are made
// only once their object exists), so the destructors need no null test.
void graph_destr(ErlNifEnv* /*env*/, void* res) {
  delete_graph_later(static_cast<GraphHandle*>(res)->graph);
}
void graph_opts_destr(ErlNifEnv* /*env*/, void* res) {
  TF_DeleteImportGraphDefOptions(*static_cast<TF_ImportGraphDefOptions**>(res));
}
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

}  // namespace

void free_buffer(void* data, size_t /*length*/) { std::free(data); }

ERL_NIF_TERM make_graph_handle(ErlNifEnv* env, GraphPtr graph) {
  ResourcePtr<GraphHandle> res(
      static_cast<GraphHandle*>(enif_alloc_resource(graph_resource, sizeof(GraphHandle))));
  res->graph = graph.release();
  return make_resource_term(env, res);
}

bool register_handle_types(ErlNifEnv* env) {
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
      {&tensor_resource, "tensor", tensor_handle_destr},
      {&session_resource, "session", session_destr},
      {&buffer_resource, "buffer", buffer_destr},
      {&graph_opts_resource, "graph_opts", graph_opts_destr},
  };
  for (const auto& t : tf_types) {
    *t.global = enif_open_resource_type(env, nullptr, t.name, t.destr, takeover, nullptr);
    if (*t.global == nullptr) return false;
  }
  // Create only: a matrix type left from an earlier load of the module in
  // this VM makes the open fail. Any type that does open is stored, also
  // over one from an earlier load.
  ErlNifResourceType* matrix =
      enif_open_resource_type(env, nullptr, "matrix", matrix_destr, ERL_NIF_RT_CREATE, nullptr);
  if (matrix == nullptr) return false;
  resource_type = matrix;
  init_atoms(env);
  return true;
}

}  // namespace kelvastrom
