// The matrix record's allocation, destruction and number reading, shared by
// every function that makes or fills a matrix.
#include "matrix.h"

namespace kelvastrom {

ErlNifResourceType* resource_type = nullptr;

void matrix_destr(ErlNifEnv* /*env*/, void* obj) {
  Matrix* m = static_cast<Matrix*>(obj);
  if (m->data) enif_free(m->data);
  m->data = nullptr;
}

ResourcePtr<Matrix> alloc_matrix(ErlNifEnv* /*env*/, uint32_t nrows, uint32_t ncols) {
  const uint64_t count = uint64_t{nrows} * ncols;
  if (count > UINT32_MAX) return ResourcePtr<Matrix>();
  ResourcePtr<Matrix> m(static_cast<Matrix*>(enif_alloc_resource(resource_type, sizeof(Matrix))));
  m->nrows = nrows;
  m->ncols = ncols;
  // At least one value, so that an empty matrix still has a block and no
  // caller ever hands a null pointer to memcpy and friends.
  m->data = static_cast<double*>(enif_alloc((count ? count : 1) * sizeof(double)));
  if (!m->data) return ResourcePtr<Matrix>();  // the guard's release frees nothing more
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
