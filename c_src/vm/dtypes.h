// Data types as atoms, by the one table of dtype_table.h.
#pragma once

#include "vm/dtype_table.h"
#include "vm/nif_util.h"

namespace kelvastrom {

void init_dtype_atoms(ErlNifEnv* env);

// Kelvastrom's name of the type (:float32, :int64, ...); :unknown for a
// type without a row.
ERL_NIF_TERM dtype_atom(TF_DataType dtype);
// Kelvastrom.NIFs' name (:tf_float, ...); :unlisted_datatype for the rest.
ERL_NIF_TERM nifs_dtype_atom(TF_DataType dtype);
// The type Kelvastrom's name stands for; false for any other term.
bool get_dtype(ERL_NIF_TERM term, TF_DataType* dtype);

}  // namespace kelvastrom
