// Graph handles: the record, its resource type and how handles are made and
// looked up. A holder of the graph beyond a call (a session) keeps the
// object with enif_keep_resource and releases it when done; the graph is
// deleted with the last reference, off the schedulers (graph_deleter.h).
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

struct GraphHandle {
  TF_Graph* graph;
};

KELVASTROM_API extern ErlNifResourceType* graph_resource;  // "graph"

// Opens (or takes over) the type; the load callback of Kelvastrom.NIFs calls
// it. False if the type cannot be had.
KELVASTROM_API bool open_graph_type(ErlNifEnv* env);

// The handle takes the graph over. Bad argument if memory is short (the
// graph is deleted).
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
