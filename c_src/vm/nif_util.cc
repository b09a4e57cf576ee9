/*
 * Opens resource types and allocates resource objects whose values follow the record in the same
 * block; on failure both functions leave the caller's out-parameter untouched.
 */
#include "vm/nif_util.h"

namespace kelvastrom {

bool open_handle_type(ErlNifEnv* env, const char* name, ErlNifResourceDtor* destr, bool takeover,
                      ErlNifResourceType** type) {
  const auto flags = static_cast<ErlNifResourceFlags>(
      takeover ? ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER : ERL_NIF_RT_CREATE);
  ErlNifResourceType* opened = enif_open_resource_type(env, nullptr, name, destr, flags, nullptr);
  if (!opened) return false;
  *type = opened;
  return true;
}

void* alloc_resource_with_data(ErlNifResourceType* type, size_t header, size_t len, void** data) {
  constexpr size_t kAlignment = 64;
  size_t total;
  // Reserves the worst-case padding of 63 bytes, since the object's address is unknown yet. With
  // header 100 and an object 16 bytes past a boundary, the record ends at 116 and the data starts
  // at 128.
  if (__builtin_add_overflow(header, kAlignment - 1, &total) ||
      __builtin_add_overflow(total, len, &total) || !could_allocate(total)) {
    return nullptr;
  }
  void* obj = enif_alloc_resource(type, total);
  if (!obj) return nullptr;
  const uintptr_t after = reinterpret_cast<uintptr_t>(obj) + header;
  *data = reinterpret_cast<void*>((after + kAlignment - 1) & ~uintptr_t{kAlignment - 1});
  // Huge pages for a large block: far fewer page faults on the first write.
  advise_huge_pages(*data, len);
  return obj;
}

}  // namespace kelvastrom
