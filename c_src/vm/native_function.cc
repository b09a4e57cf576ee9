#include "vm/native_function.h"

#include <cstring>

namespace kelvastrom {

std::vector<ErlNifFunc>& native_rows(NativeModule module) {
  // Made on first use: the rows are added by static initialisers of other
  // files, in no fixed order.
  static std::vector<ErlNifFunc> tables[2];
  return tables[static_cast<int>(module)];
}

bool add_native_row(NativeModule module, const ErlNifFunc& row) {
  // A library loaded again after its module was purged adds its rows again.
  for (ErlNifFunc& known : native_rows(module)) {
    if (std::strcmp(known.name, row.name) == 0 && known.arity == row.arity) {
      known = row;
      return true;
    }
  }
  native_rows(module).push_back(row);
  return true;
}

}  // namespace kelvastrom
