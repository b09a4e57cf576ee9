#include "vm/graph_handle.h"

#include "vm/graph_deleter.h"

namespace kelvastrom {

ErlNifResourceType* graph_resource = nullptr;

namespace {

// A handle is made only once its graph exists, so the payload is valid from
// its first release on.
void graph_destr(ErlNifEnv* /*env*/, void* res) {
  delete_graph_later(static_cast<GraphHandle*>(res)->graph);
}

}  // namespace

bool open_graph_type(ErlNifEnv* env) {
  return open_handle_type(env, "graph", graph_destr, true, &graph_resource);
}

ERL_NIF_TERM make_graph_handle(ErlNifEnv* env, GraphPtr graph) {
  ResourcePtr<GraphHandle> res(
      static_cast<GraphHandle*>(enif_alloc_resource(graph_resource, sizeof(GraphHandle))));
  if (!res) return enif_make_badarg(env);
  res->graph = graph.release();
  return make_resource_term(env, res);
}

}  // namespace kelvastrom
