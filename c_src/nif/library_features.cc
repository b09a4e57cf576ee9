// What the TensorFlow library loaded in the VM carries, for the options that
// need a part a build may leave out (XLA's JIT).
#include <tensorflow/c/c_api.h>

#include "vm/atoms.h"
#include "vm/native_function.h"
#include "vm/nif_util.h"
#include "vm/status.h"

namespace kelvastrom {

// kernel_registered(op_name) -> boolean: whether some device has a kernel
// for the operation, as TensorFlow's registry lists them.
NATIVE(runtime, kernel_registered, 1, 0) {
  CString name;
  if (!name.init(env, argv[0])) return enif_make_badarg(env);
  StatusPtr status(TF_NewStatus());
  TF_Buffer* kernels = TF_GetRegisteredKernelsForOp(name.c_str(), status.get());
  // An empty KernelList serializes to no bytes.
  const bool any = !failed(status.get()) && kernels && kernels->length > 0;
  if (kernels) TF_DeleteBuffer(kernels);
  return any ? atoms.true_ : atoms.false_;
}

}  // namespace kelvastrom
