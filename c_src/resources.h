// The handle types registered at load, and how tensor and graph handles are
// made and looked up. Tensor and graph handles hold exactly one pointer,
// owned by the handle and deleted by the type's destructor.
#pragma once

#include "nif_util.h"

extern "C" {
extern ErlNifResourceType* graph_resource;
extern ErlNifResourceType* op_desc_resource;
extern ErlNifResourceType* op_resource;
extern ErlNifResourceType* status_resource;
extern ErlNifResourceType* tensor_resource;
extern ErlNifResourceType* session_resource;
extern ErlNifResourceType* buffer_resource;
extern ErlNifResourceType* graph_opts_resource;

// Frees tensor data that came from enif_alloc (see aligned_tensor_data()).
void tensor_deallocator(void* data, size_t len, void* arg);
// Frees graph definition contents that came from malloc.
void free_buffer(void* data, size_t length);
}

namespace kelvastrom {

// Wraps a tensor that already exists in a new handle; the handle owns it
// from now on. The tensor must not be null.
inline ERL_NIF_TERM make_tensor_handle(ErlNifEnv* env, TF_Tensor* tensor) {
  ResourcePtr<TF_Tensor*> res(
      static_cast<TF_Tensor**>(enif_alloc_resource(tensor_resource, sizeof(TF_Tensor*))));
  *res = tensor;
  return make_resource_term(env, res);
}

// The slot of a tensor handle (a run replaces the tensor in it), or null if
// the term is not a tensor handle.
inline TF_Tensor** get_tensor_slot(ErlNifEnv* env, ERL_NIF_TERM term) {
  void* res = nullptr;
  if (!enif_get_resource(env, term, tensor_resource, &res)) return nullptr;
  return static_cast<TF_Tensor**>(res);
}

inline ERL_NIF_TERM make_graph_handle(ErlNifEnv* env, GraphPtr graph) {
  ResourcePtr<TF_Graph*> res(
      static_cast<TF_Graph**>(enif_alloc_resource(graph_resource, sizeof(TF_Graph*))));
  *res = graph.release();
  return make_resource_term(env, res);
}

inline TF_Graph* get_graph(ErlNifEnv* env, ERL_NIF_TERM term) {
  void* res = nullptr;
  if (!enif_get_resource(env, term, graph_resource, &res)) return nullptr;
  return *static_cast<TF_Graph**>(res);
}

}  // namespace kelvastrom
