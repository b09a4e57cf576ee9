// Native functions declared once, beside their bodies:
//
//   NATIVE(runtime, session_close, 1, kDirty) {
//     ... the body, over env, argc and argv ...
//   }
//
// defines kelvastrom::session_close and adds its row (name, arity, the
// function entered through the exception barrier, scheduler flags) to the
// table of its module: `fixed` (Kelvastrom.NIFs) or `runtime`
// (Kelvastrom.Runtime). A module's entry hands its table to the VM
// (NATIVE_ENTRY), and the module's Elixir stubs are made from the same
// declarations (Kelvastrom.NativeDeclarations), so a row and its stub
// cannot disagree. One body under a second arity: NATIVE_ARITY.
#pragma once

#include <vector>

#include "vm/barrier.h"

namespace kelvastrom {

enum class NativeModule { fixed, runtime };

// Creating a session or loading a model can take any time: such functions
// run on a dirty CPU scheduler from the start. Every other function starts
// on the caller's normal scheduler and hops when its input is large
// (vm/scheduling.h).
constexpr unsigned kDirty = ERL_NIF_DIRTY_JOB_CPU_BOUND;

// Adds a row to the module's table; runs while the core library loads.
KELVASTROM_API bool add_native_row(NativeModule module, const ErlNifFunc& row);
// The module's table, complete once the core library and the entry have loaded.
KELVASTROM_API std::vector<ErlNifFunc>& native_rows(NativeModule module);

}  // namespace kelvastrom

#define NATIVE_ROW_NAME(name, arity) native_row_##name##_##arity

#define NATIVE_ARITY(module, name, arity, flags)                                    \
  [[maybe_unused]] static const bool NATIVE_ROW_NAME(name, arity) =                 \
      ::kelvastrom::add_native_row(::kelvastrom::NativeModule::module,              \
                                   ErlNifFunc{#name, arity, ::kelvastrom::barrier<name>, flags})

#define NATIVE(module, name, arity, flags)                                          \
  ERL_NIF_TERM name(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);           \
  NATIVE_ARITY(module, name, arity, flags);                                         \
  ERL_NIF_TERM name([[maybe_unused]] ErlNifEnv* env, [[maybe_unused]] int argc,      \
                    [[maybe_unused]] const ERL_NIF_TERM argv[])

// The VM's entry point of an Elixir module's library, with the module's
// table: ERL_NIF_INIT, whose table is a static array, for a table made at
// load.
#define NATIVE_ENTRY(elixir_module, module, load, unload)                           \
  ERL_NIF_INIT_PROLOGUE                                                             \
  ERL_NIF_INIT_GLOB                                                                 \
  ERL_NIF_INIT_DECL(elixir_module);                                                 \
  ERL_NIF_INIT_DECL(elixir_module) {                                                \
    std::vector<ErlNifFunc>& rows = ::kelvastrom::native_rows(::kelvastrom::NativeModule::module); \
    static ErlNifEntry entry = {ERL_NIF_MAJOR_VERSION,                              \
                                ERL_NIF_MINOR_VERSION,                              \
                                #elixir_module,                                     \
                                static_cast<int>(rows.size()),                      \
                                rows.data(),                                        \
                                load,                                               \
                                nullptr,                                            \
                                nullptr,                                            \
                                unload,                                             \
                                ERL_NIF_VM_VARIANT,                                 \
                                1,                                                  \
                                sizeof(ErlNifResourceTypeInit),                     \
                                ERL_NIF_MIN_ERTS_VERSION};                          \
    ERL_NIF_INIT_BODY;                                                              \
    return &entry;                                                                  \
  }                                                                                 \
  ERL_NIF_INIT_EPILOGUE
