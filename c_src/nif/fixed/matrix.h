// The fixed module's matrix functions: lists in and out, positions, row
// append, scalar and element-wise arithmetic (the record is vm/matrix.h).
#pragma once

#include "vm/nif_util.h"

namespace kelvastrom {

// Entries take Erlang terms and answer with a term or a bad-argument exception; append and
// arithmetic fill a new matrix and leave their source matrices unchanged.
KELVASTROM_API ERL_NIF_TERM create_matrix(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// Row and column count from 1: in a 2 by 3 matrix, (2, 3) reads data[1 * 3 + 2].
KELVASTROM_API ERL_NIF_TERM matrix_pos(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM size_of_matrix(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM matrix_to_lists(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// The second argument is a list holding exactly one row.
KELVASTROM_API ERL_NIF_TERM append_to_matrix(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// The scalar must be a float term; unlike list values, an integer is refused.
KELVASTROM_API ERL_NIF_TERM add_scalar_to_matrix(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM subtract_scalar_from_matrix(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM multiply_matrix_with_scalar(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM divide_matrix_by_scalar(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// Shapes must be equal: 2 by 3 with 3 by 2 is a bad argument.
KELVASTROM_API ERL_NIF_TERM add_matrices(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
KELVASTROM_API ERL_NIF_TERM subtract_matrices(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

}  // namespace kelvastrom
