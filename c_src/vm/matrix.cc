// The matrix record's allocation, destruction and number reading, shared by
// every function that makes or fills a matrix.
#include "vm/matrix.h"

namespace kelvastrom {

ErlNifResourceType* resource_type = nullptr;

// The values go with the resource object itself.
void matrix_destr(ErlNifEnv* /*env*/, void* /*obj*/) {}

ResourcePtr<Matrix> alloc_matrix(ErlNifEnv* /*env*/, uint32_t nrows, uint32_t ncols) {
  const uint64_t count = uint64_t{nrows} * ncols;
  if (count > UINT32_MAX) return ResourcePtr<Matrix>();
  constexpr size_t kAlignment = 64;
  // At least one value, so that an empty matrix still has room and no
  // caller ever hands a null pointer to memcpy and friends.
  const size_t size = sizeof(Matrix) + kAlignment - 1 + (count ? count : 1) * sizeof(double);
  if (!could_allocate(size)) return ResourcePtr<Matrix>();
  ResourcePtr<Matrix> m(static_cast<Matrix*>(enif_alloc_resource(resource_type, size)));
  if (!m) return m;
  m->nrows = nrows;
  m->ncols = ncols;
  const uintptr_t after = reinterpret_cast<uintptr_t>(m.get() + 1);
  m->data = reinterpret_cast<double*>((after + kAlignment - 1) & ~uintptr_t{kAlignment - 1});
  advise_huge_pages(m->data, count * sizeof(double));
  return m;
}

bool get_number(ErlNifEnv* env, ERL_NIF_TERM term, double* dp) {
  if (enif_get_double(env, term, dp)) return true;
  ErlNifSInt64 i;
  if (!enif_get_int64(env, term, &i)) return false;
  *dp = static_cast<double>(i);
  return true;
}

}  // namespace kelvastrom
