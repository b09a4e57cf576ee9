// Entry of Kelvastrom.LogLevel: puts TensorFlow's log level into the C
// environment of the VM before Kelvastrom.NIFs loads TensorFlow, which reads
// TF_CPP_MIN_LOG_LEVEL from there once, while its library is being loaded.
// The VM's os:putenv/2 only changes the VM's own copy of the environment.
// This library does not link TensorFlow.
#include <erl_nif.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kVariable = "TF_CPP_MIN_LOG_LEVEL";

// load_info: the level as a binary.
int load(ErlNifEnv* env, void** /*priv*/, ERL_NIF_TERM load_info) {
  ErlNifBinary level;
  if (!enif_inspect_binary(env, load_info, &level)) return 1;
  std::string value(reinterpret_cast<const char*>(level.data), level.size);
  if (value.find('\0') != std::string::npos) return 1;
  return setenv(kVariable, value.c_str(), 1) == 0 ? 0 : 1;
}

// The value TensorFlow reads, or nil.
ERL_NIF_TERM get(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM /*argv*/[]) {
  const char* value = std::getenv(kVariable);
  if (!value) return enif_make_atom(env, "nil");
  ERL_NIF_TERM term;
  size_t len = std::strlen(value);
  std::memcpy(enif_make_new_binary(env, len, &term), value, len);
  return term;
}

ErlNifFunc nif_funcs[] = {{"get", 0, get, 0}};

}  // namespace

ERL_NIF_INIT(Elixir.Kelvastrom.LogLevel, nif_funcs, load, nullptr, nullptr, nullptr)
