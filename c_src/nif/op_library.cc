// Op libraries (shared objects that register TensorFlow ops and kernels,
// as tensorflow-text's) loaded into the VM's one TensorFlow.
#include <string>
#include <vector>

#include <tensorflow/c/c_api.h>

#include "formats/op_def.h"
#include "nif/op_exec.h"
#include "vm/atoms.h"
#include "vm/native_function.h"
#include "vm/status.h"

namespace kelvastrom {

namespace {

struct LibraryHandleDeleter {
  void operator()(TF_Library* lib) const { TF_DeleteLibraryHandle(lib); }
};

}  // namespace

// op_library_load(path) -> {:ok, op_names} | {:error, {status, message}}.
// TensorFlow loads a library once per path: a second load answers the ops
// of the first. The library shares the VM's libtensorflow_framework (found
// by its soname, already loaded), so its ops join the one registry that
// graphs, SavedModels and Ops.call use. dlopen and the ops' registration
// take their time: dirty.
NATIVE(runtime, op_library_load, 1, kDirty) {
  CString path;
  if (!path.init(env, argv[0])) return enif_make_badarg(env);
  StatusPtr status(TF_NewStatus());
  std::unique_ptr<TF_Library, LibraryHandleDeleter> lib(TF_LoadLibrary(path.c_str(), status.get()));
  if (failed(status.get()) || !lib) return status_error(env, status.get());

  // The handle owns the list; read before it goes (the library stays).
  const TF_Buffer list = TF_GetOpList(lib.get());
  std::vector<OpDef> defs;
  if (read_op_list(static_cast<const uint8_t*>(list.data), list.length, &defs) != OpListResult::ok) {
    return make_error(env, enif_make_tuple2(env, atoms.data_loss,
                                            make_binary(env, "an unreadable list of the library's ops")));
  }
  reread_op_defs();
  std::vector<ERL_NIF_TERM> names;
  for (const OpDef& def : defs) names.push_back(make_binary(env, def.name.data(), def.name.size()));
  return make_ok(env, enif_make_list_from_array(env, names.data(), static_cast<unsigned>(names.size())));
}

}  // namespace kelvastrom
