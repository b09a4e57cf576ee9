// Delimited text files of numbers into matrices.
// load_csv_as_matrix: the arguments, and the matrix that read_csv fills.

#include "formats/csv_reader.h"
#include "vm/matrix.h"
#include "vm/scheduling.h"
#include "vm/native_function.h"

namespace kelvastrom {

namespace {

// The header atom's Latin-1 name is exactly "true".
bool read_header_flag(ErlNifEnv* env, ERL_NIF_TERM term, bool* header) {
  unsigned len;
  if (!enif_get_atom_length(env, term, &len, ERL_NIF_LATIN1)) return false;
  EnifPtr<char> name(static_cast<char*>(enif_alloc(size_t{len} + 1)));
  if (!name) return false;
  if (enif_get_atom(env, term, name.get(), len + 1, ERL_NIF_LATIN1) != static_cast<int>(len) + 1) {
    return false;
  }
  // Compared with its length, so that an atom such as :"true\0x" is not taken for true.
  *header = len == 4 && std::memcmp(name.get(), "true", 4) == 0;
  return true;
}

struct MatrixSlot {
  ErlNifEnv* env;
  ResourcePtr<Matrix> matrix;
  bool go_dirty = false;  // the shape is too large to fill on a normal scheduler
};

double* alloc_in_slot(uint32_t rows, uint32_t cols, void* ctx) {
  MatrixSlot* slot = static_cast<MatrixSlot*>(ctx);
  // A short file can still describe many cells: short lines before a wide last one.
  if (leave_normal_scheduler(uint64_t{rows} * cols > normal_limit::kValues)) {
    slot->go_dirty = true;
    return nullptr;
  }
  slot->matrix = alloc_matrix(slot->env, rows, cols);
  return slot->matrix ? slot->matrix->data : nullptr;
}

}  // namespace

NATIVE(fixed, load_csv_as_matrix, 3, 0) {
  CString file;
  if (!file.init(env, argv[0])) return enif_make_badarg(env);
  if (leave_normal_scheduler(file_size(file.c_str()) > normal_limit::kCsvBytes)) {
    return continue_dirty<load_csv_as_matrix>(env, "load_csv_as_matrix", argc, argv);
  }
  CsvOptions options;
  if (!read_header_flag(env, argv[1], &options.header)) return enif_make_badarg(env);
  CString delimiters;
  if (!delimiters.init(env, argv[2])) return enif_make_badarg(env);
  options.delimiters = delimiters.c_str();

  MatrixSlot slot{env, ResourcePtr<Matrix>()};
  if (read_csv(file.c_str(), options, alloc_in_slot, &slot) != CsvStatus::ok) {
    if (slot.go_dirty) {
      return continue_dirty<load_csv_as_matrix>(env, "load_csv_as_matrix", argc, argv);
    }
    return enif_make_badarg(env);  // the slot's guard releases a matrix made already
  }
  return make_resource_term(env, slot.matrix);
}

}  // namespace kelvastrom
