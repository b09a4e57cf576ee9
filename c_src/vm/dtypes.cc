/*
 * Makes the atoms for both names of each row in kDtypes, at the row's own index, so a type finds
 * its atom by index and an atom its type by a scan. init_dtype_atoms must run before the lookups.
 */
#include "vm/dtypes.h"

namespace kelvastrom {

namespace {

struct DtypeAtoms {
  ERL_NIF_TERM name;
  ERL_NIF_TERM nifs_name;
};
DtypeAtoms dtype_atoms[kDtypeCount];
ERL_NIF_TERM unknown_atom;
ERL_NIF_TERM unlisted_atom;

// The row's index; kDtypeCount for a type without one.
size_t row_index(TF_DataType dtype) {
  const DtypeRow* row = dtype_row(dtype);
  // TF_INT32, the third row, gives 2.
  return row ? static_cast<size_t>(row - kDtypes) : kDtypeCount;
}

}  // namespace

void init_dtype_atoms(ErlNifEnv* env) {
  unknown_atom = enif_make_atom(env, kUnknownDtypeName);
  unlisted_atom = enif_make_atom(env, kUnlistedNifsName);
  for (size_t i = 0; i < kDtypeCount; ++i) {
    const DtypeRow& row = kDtypes[i];
    dtype_atoms[i].name = enif_make_atom(env, row.name);
    // A row without this name stores the fallback, so nifs_dtype_atom needs no null check;
    // unlisted_atom must therefore be made before the loop.
    dtype_atoms[i].nifs_name = row.nifs_name ? enif_make_atom(env, row.nifs_name) : unlisted_atom;
  }
}

ERL_NIF_TERM dtype_atom(TF_DataType dtype) {
  const size_t i = row_index(dtype);
  return i < kDtypeCount ? dtype_atoms[i].name : unknown_atom;
}

ERL_NIF_TERM nifs_dtype_atom(TF_DataType dtype) {
  const size_t i = row_index(dtype);
  return i < kDtypeCount ? dtype_atoms[i].nifs_name : unlisted_atom;
}

// On false `*dtype` is left as it was. :unknown is in no row, so it does not convert back.
bool get_dtype(ERL_NIF_TERM term, TF_DataType* dtype) {
  for (size_t i = 0; i < kDtypeCount; ++i) {
    if (enif_is_identical(term, dtype_atoms[i].name)) {
      *dtype = kDtypes[i].dtype;
      return true;
    }
  }
  return false;
}

}  // namespace kelvastrom
