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

// Opens the handle type `name`, created or, with `takeover`, also taken
// over from an earlier load of the module in this VM (whose handles then
// live on with this library's destructor). *type is set only when the type
// opens, so that an earlier load's type, which may still be in use, is kept
// otherwise. False if the type does not open.
KELVASTROM_API bool open_handle_type(ErlNifEnv* env, const char* name, ErlNifResourceDtor* destr,
                                     bool takeover, ErlNifResourceType** type);

// A resource object of `type` holding a record of `header` bytes and, at
// the next 64-byte boundary after it, `len` bytes of values: one
// allocation, so that the collector counts the values' size, aligned as
// TensorFlow takes data over without a copy. Null if the sizes overflow or
// the memory cannot be had (the VM's allocator would end the VM instead);
// `*data` then is left alone. The caller constructs the record.
KELVASTROM_API void* alloc_resource_with_data(ErlNifResourceType* type, size_t header, size_t len,
                                              void** data);

// ---- terms --------------------------------------------------------------------

// A binary argument as C calls take it (a path, an operation name, a
// delimiter set): NUL-terminated, in a small buffer of its own for the usual
// short texts. A binary that holds a NUL byte is refused, never cut there:
// cut short, a path or a name would name another file or operation.
class CString {
 public:
  CString() = default;
  CString(const CString&) = delete;
  CString& operator=(const CString&) = delete;

  // False if the term is not a binary, holds a NUL byte, or no memory is left.
  bool init(ErlNifEnv* env, ERL_NIF_TERM term) {
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, term, &bin)) return false;
    if (bin.size && std::memchr(bin.data, 0, bin.size)) return false;
    if (bin.size < sizeof inline_) {
      text_ = inline_;
    } else {
      heap_.reset(static_cast<char*>(enif_alloc(bin.size + 1)));
      if (!heap_) return false;
      text_ = heap_.get();
    }
    if (bin.size) std::memcpy(text_, bin.data, bin.size);
    text_[bin.size] = '\0';
    size_ = bin.size;
    return true;
  }
  const char* c_str() const { return text_; }
  size_t size() const { return size_; }
  // Keeps the first n bytes (n at most size()).
  void truncate(size_t n) {
    text_[n] = '\0';
    size_ = n;
  }

 private:
  char inline_[128];
  EnifPtr<char> heap_;
  char* text_ = inline_;
  size_t size_ = 0;
};

// ---- sessions -------------------------------------------------------------------

// How every session ends: closed, then deleted. Neither step can fail in a
// way a caller could act on, so the codes they leave are not looked at.
inline void close_and_delete_session(TF_Session* session) {
  StatusPtr status(TF_NewStatus());
  TF_CloseSession(session, status.get());
  TF_DeleteSession(session, status.get());
}
struct SessionDeleter {
  void operator()(TF_Session* s) const {
    if (s) close_and_delete_session(s);
  }
};
using SessionPtr = std::unique_ptr<TF_Session, SessionDeleter>;

}  // namespace kelvastrom
