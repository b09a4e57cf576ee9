// The matrix record's type, allocation and number reading, shared by every
// function that makes or fills a matrix.
#include "vm/matrix.h"

namespace kelvastrom {

ErlNifResourceType* resource_type = nullptr;

namespace {

// The values go with the resource object itself.
void matrix_destr(ErlNifEnv* /*env*/, void* /*obj*/) {}

}  // namespace

bool open_matrix_type(ErlNifEnv* env) {
  // Create only: a matrix type left from an earlier load of the module in
  // this VM makes the open fail, and with it the load.
  return open_handle_type(env, "matrix", matrix_destr, false, &resource_type);
}

ResourcePtr<Matrix> alloc_matrix(ErlNifEnv* /*env*/, uint32_t nrows, uint32_t ncols) {
  const uint64_t count = uint64_t{nrows} * ncols;
  if (count > UINT32_MAX) return ResourcePtr<Matrix>();
  // At least one value, so that an empty matrix still has room and no
  // caller ever hands a null pointer to memcpy and friends.
  void* data = nullptr;
  ResourcePtr<Matrix> m(static_cast<Matrix*>(alloc_resource_with_data(
      resource_type, sizeof(Matrix), (count ? count : 1) * sizeof(double), &data)));
  if (!m) return m;
  m->nrows = nrows;
  m->ncols = ncols;
  m->data = static_cast<double*>(data);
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
