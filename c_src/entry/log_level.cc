// A port driver that puts TensorFlow's log level into the C environment of
// the VM before Kelvastrom.NIFs loads TensorFlow, which reads
// TF_CPP_MIN_LOG_LEVEL from there once, while its library is being loaded.
// The VM's os:putenv/2 only changes the VM's own copy of the environment.
// A driver rather than a NIF library because a NIF library would need a
// module of its own, loaded first; a release boots in embedded mode, which
// runs the modules' on_load functions in no fixed order. This library links
// neither the core nor TensorFlow.
#include <erl_driver.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kName = "kelvastrom_log_level";

// Opened as {spawn_driver, "kelvastrom_log_level LEVEL"}; sets the level
// and keeps nothing.
ErlDrvData start(ErlDrvPort port, char* command) {
  const char* level = std::strchr(command, ' ');
  if (!level || setenv("TF_CPP_MIN_LOG_LEVEL", level + 1, 1) != 0) return ERL_DRV_ERROR_BADARG;
  return reinterpret_cast<ErlDrvData>(port);
}

void stop(ErlDrvData /*data*/) {}

ErlDrvEntry make_entry() {
  ErlDrvEntry entry{};
  entry.start = start;
  entry.stop = stop;
  entry.driver_name = const_cast<char*>(kName);
  entry.extended_marker = ERL_DRV_EXTENDED_MARKER;
  entry.major_version = ERL_DRV_EXTENDED_MAJOR_VERSION;
  entry.minor_version = ERL_DRV_EXTENDED_MINOR_VERSION;
  return entry;
}

ErlDrvEntry driver_entry = make_entry();

}  // namespace

extern "C" {
DRIVER_INIT(kelvastrom_log_level) { return &driver_entry; }
}
