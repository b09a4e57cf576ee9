// Term helpers and small RAII guards shared by every subsystem.
//
// Every native function returns early on the first bad argument; the guards
// below make sure that whatever it allocated so far (TensorFlow objects,
// buffers, files, resources that were never handed out) is released on that
// path too. Nothing here throws: allocation failures are reported as null
// and the callers answer them with bad argument.
#pragma once

#include <erl_nif.h>
#include <tensorflow/c/c_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "formats/files.h"
#include "vm/memory.h"


// What the core library exports to the NIF entry libraries linking it; the
// rest of it stays hidden.
#define KELVASTROM_API __attribute__((visibility("default")))

namespace kelvastrom {

// ---- TensorFlow objects -------------------------------------------------------

template <typename T, void (*Delete)(T*)>
struct TfDeleter {
  void operator()(T* p) const {
    if (p) Delete(p);
  }
};

using StatusPtr = std::unique_ptr<TF_Status, TfDeleter<TF_Status, TF_DeleteStatus>>;
using GraphPtr = std::unique_ptr<TF_Graph, TfDeleter<TF_Graph, TF_DeleteGraph>>;
using BufferPtr = std::unique_ptr<TF_Buffer, TfDeleter<TF_Buffer, TF_DeleteBuffer>>;
using TensorPtr = std::unique_ptr<TF_Tensor, TfDeleter<TF_Tensor, TF_DeleteTensor>>;
using ImportOptionsPtr =
    std::unique_ptr<TF_ImportGraphDefOptions,
                    TfDeleter<TF_ImportGraphDefOptions, TF_DeleteImportGraphDefOptions>>;
using SessionOptionsPtr =
    std::unique_ptr<TF_SessionOptions, TfDeleter<TF_SessionOptions, TF_DeleteSessionOptions>>;

// ---- blocks from the VM ---------------------------------------------------------

struct EnifFree {
  void operator()(void* p) const { enif_free(p); }
};
// A block from enif_alloc, returned with enif_free.
template <typename T>
using EnifPtr = std::unique_ptr<T, EnifFree>;

template <typename T>
EnifPtr<T> enif_alloc_array(size_t count) {
  if (count != 0 && SIZE_MAX / count < sizeof(T)) return EnifPtr<T>();
  return EnifPtr<T>(static_cast<T*>(enif_alloc(count * sizeof(T))));
}

// ---- resources --------------------------------------------------------------

// A resource this call allocated and has not handed out yet. Dropping the
// guard releases it, which runs the type's destructor at once, so the payload
// must be valid from the moment the guard holds it.
struct ResourceReleaser {
  void operator()(void* r) const { enif_release_resource(r); }
};
template <typename T>
using ResourcePtr = std::unique_ptr<T, ResourceReleaser>;

// Turns the guarded resource into a term and drops the library's own
// reference, so that from now on only terms keep it alive.
template <typename T>
ERL_NIF_TERM make_resource_term(ErlNifEnv* env, ResourcePtr<T>& res) {
  ERL_NIF_TERM term = enif_make_resource(env, res.get());
  res.reset();
  return term;
}

// ---- terms --------------------------------------------------------------------

KELVASTROM_API extern ERL_NIF_TERM atom_ok;
KELVASTROM_API extern ERL_NIF_TERM atom_error;

inline ERL_NIF_TERM make_ok(ErlNifEnv* env, ERL_NIF_TERM value) {
  return enif_make_tuple2(env, atom_ok, value);
}
inline ERL_NIF_TERM make_error(ErlNifEnv* env, ERL_NIF_TERM reason) {
  return enif_make_tuple2(env, atom_error, reason);
}

// A NUL-terminated copy of a binary argument (a path, an operation name, a
// delimiter): the bytes up to the first NUL byte are what C calls see.
class ScratchString {
 public:
  // False if the term is not a binary or no memory is left.
  bool init(ErlNifEnv* env, ERL_NIF_TERM term) {
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, term, &bin)) return false;
    buf_.reset(static_cast<char*>(enif_alloc(bin.size + 1)));
    if (!buf_) return false;
    if (bin.size) std::memcpy(buf_.get(), bin.data, bin.size);
    buf_.get()[bin.size] = '\0';
    return true;
  }
  const char* c_str() const { return buf_.get(); }

 private:
  EnifPtr<char> buf_;
};

}  // namespace kelvastrom
