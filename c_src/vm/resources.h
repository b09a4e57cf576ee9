// The handle types, registered when Kelvastrom.NIFs loads, and how graph
// handles are made and looked up. Tensor handles: tensor_handle.h; matrix
// handles: matrix.h.
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

KELVASTROM_API extern ErlNifResourceType* graph_resource;
KELVASTROM_API extern ErlNifResourceType* op_desc_resource;
KELVASTROM_API extern ErlNifResourceType* op_resource;
KELVASTROM_API extern ErlNifResourceType* status_resource;
KELVASTROM_API extern ErlNifResourceType* tensor_resource;
KELVASTROM_API extern ErlNifResourceType* session_resource;
KELVASTROM_API extern ErlNifResourceType* buffer_resource;
KELVASTROM_API extern ErlNifResourceType* graph_opts_resource;

// Opens (or takes over) every handle type and makes the atoms; the load
// callback of Kelvastrom.NIFs calls it. False if a type cannot be had.
KELVASTROM_API bool register_handle_types(ErlNifEnv* env);

// Frees graph definition contents that came from malloc.
KELVASTROM_API void free_buffer(void* data, size_t length);

// A graph handle's resource object. A holder of the graph beyond a call (a
// session) keeps the object with enif_keep_resource and releases it when
// done; the graph is deleted with the last reference.
struct GraphHandle {
  TF_Graph* graph;
};

// The handle takes the graph over.
KELVASTROM_API ERL_NIF_TERM make_graph_handle(ErlNifEnv* env, GraphPtr graph);

inline GraphHandle* get_graph_handle(ErlNifEnv* env, ERL_NIF_TERM term) {
  void* res = nullptr;
  if (!enif_get_resource(env, term, graph_resource, &res)) return nullptr;
  return static_cast<GraphHandle*>(res);
}

inline TF_Graph* get_graph(ErlNifEnv* env, ERL_NIF_TERM term) {
  GraphHandle* handle = get_graph_handle(env, term);
  return handle ? handle->graph : nullptr;
}

}  // namespace kelvastrom
