// A port driver for what must happen before TensorFlow's libraries load.
// TensorFlow reads its settings (TF_CPP_MIN_LOG_LEVEL and others) from the
// C environment, once, while its libraries load; the VM's os:putenv/2 only
// changes the VM's own copy of the environment, so this driver writes them
// there. Then it loads TensorFlow's libraries itself, keeping from stderr
// the lines their static initialisers log before TensorFlow has applied
// TF_CPP_MIN_LOG_LEVEL (such as oneDNN's notice and absl's note that comes
// with it), so that the level holds from the first line.
//
// A driver rather than a NIF library because a NIF library would need a
// module of its own, loaded first. This library links neither the core nor
// TensorFlow, and keeps nothing per port.
//
// Opened as {spawn_driver, "kelvastrom_preload"}; port_control commands:
//   1 (put)   "NAME=VALUE": setenv(NAME, VALUE), replacing any value.
//   2 (load)  library paths, each followed by a NUL: dlopen each one that
//             is not loaded yet, stderr filtered by the TF_CPP_MIN_LOG_LEVEL
//             of the C environment. A library that does not load is left
//             for the NIF library's own load to report. The loading takes
//             place on a thread of the driver's own, since it takes a few
//             hundred milliseconds (TensorFlow's relocations and static
//             initialisers) that a scheduler would be stalled for; the
//             caller gets {Port, loaded} once it is done.
// Both reply with nothing; a malformed request raises badarg.
#include <dlfcn.h>
#include <erl_driver.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "formats/tf_log.h"

namespace {

constexpr const char* kName = "kelvastrom_preload";
enum Command : unsigned { kPut = 1, kLoad = 2 };

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// stderr redirected into a memory file while it lives. One at a time: the
// loads are serialised.
int g_saved_stderr = -1;
int g_captured = -1;
struct sigaction g_previous_abort;

// A static initialiser that aborts (a fatal log, such as TensorFlow's note
// that the CPU lacks instructions it was built for) must not take its
// reason with it: what was captured goes to the real stderr unfiltered.
// Only async-signal-safe calls.
void on_abort(int /*signal*/) {
  if (g_saved_stderr >= 0 && g_captured >= 0) {
    dup2(g_saved_stderr, STDERR_FILENO);
    char buffer[4096];
    ssize_t n;
    if (lseek(g_captured, 0, SEEK_SET) == 0) {
      while ((n = read(g_captured, buffer, sizeof buffer)) > 0) write_all(STDERR_FILENO, buffer, n);
    }
  }
  // abort() raises again when this returns, then with what was there before.
  sigaction(SIGABRT, &g_previous_abort, nullptr);
}

class StderrCapture {
 public:
  StderrCapture() {
    int captured = memfd_create("kelvastrom-tensorflow-log", MFD_CLOEXEC);
    int saved = captured < 0 ? -1 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
      if (captured >= 0) close(captured);
      return;
    }
    g_captured = captured;
    g_saved_stderr = saved;
    struct sigaction action {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &g_previous_abort);
    dup2(captured, STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // stderr back as it was, and what was written to it meanwhile.
  ~StderrCapture() { finish(); }

  bool active() const { return g_saved_stderr >= 0; }

  std::string finish() {
    std::string text;
    if (!active()) return text;
    dup2(g_saved_stderr, STDERR_FILENO);
    sigaction(SIGABRT, &g_previous_abort, nullptr);
    close(g_saved_stderr);
    g_saved_stderr = -1;
    off_t size = lseek(g_captured, 0, SEEK_END);
    if (size > 0 && lseek(g_captured, 0, SEEK_SET) == 0) {
      text.resize(static_cast<size_t>(size));
      size_t done = 0;
      ssize_t n;
      while (done < text.size() && (n = read(g_captured, &text[done], text.size() - done)) > 0) {
        done += static_cast<size_t>(n);
      }
      text.resize(done);
    }
    close(g_captured);
    g_captured = -1;
    return text;
  }
};

std::mutex g_load_mutex;

void load(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  std::vector<const std::string*> missing;
  for (const auto& path : paths) {
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(handle);
    } else {
      missing.push_back(&path);
    }
  }
  if (missing.empty()) return;

  int level = kelvastrom::tf_min_log_level(std::getenv("TF_CPP_MIN_LOG_LEVEL"));
  if (level == 0) {
    for (const auto* path : missing) dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    return;
  }
  StderrCapture capture;
  // Never closed: the NIF libraries link the same files, which the dynamic
  // loader then finds loaded.
  for (const auto* path : missing) dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string kept = kelvastrom::drop_tf_log_records(capture.finish(), level);
  write_all(STDERR_FILENO, kept.data(), kept.size());
}

// The loading thread may still be returning when its port is closed and
// the driver's last user goes: the driver stays mapped for good.
ErlDrvData start(ErlDrvPort port, char* /*command*/) {
  driver_lock_driver(port);
  return reinterpret_cast<ErlDrvData>(port);
}

void stop(ErlDrvData /*data*/) {}

ErlDrvPort port_of(ErlDrvData data) { return reinterpret_cast<ErlDrvPort>(data); }

ErlDrvSSizeT control(ErlDrvData data, unsigned int command, char* buf, ErlDrvSizeT len,
                     char** /*rbuf*/, ErlDrvSizeT /*rlen*/) {
  std::string_view request(buf, len);
  switch (command) {
    case kPut: {
      size_t equals = request.find('=');
      if (equals == 0 || equals == std::string_view::npos ||
          request.find('\0') != std::string_view::npos) {
        return -1;
      }
      std::string name(request.substr(0, equals));
      std::string value(request.substr(equals + 1));
      return setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : -1;
    }
    case kLoad: {
      if (!request.empty() && request.back() != '\0') return -1;
      std::vector<std::string> paths;
      while (!request.empty()) {
        size_t nul = request.find('\0');
        paths.emplace_back(request.substr(0, nul));
        request.remove_prefix(nul + 1);
      }
      // What the thread sends, made here (atoms are made on a scheduler).
      const ErlDrvTermData port_term = driver_mk_port(port_of(data));
      const ErlDrvTermData caller = driver_caller(port_of(data));
      const ErlDrvTermData loaded = driver_mk_atom(const_cast<char*>("loaded"));
      try {
        std::thread([paths = std::move(paths), port_term, caller, loaded] {
          // An exception escaping a thread ends the VM; a library left
          // unloaded here is reported by the NIF library's own load.
          try {
            load(paths);
          } catch (...) {
          }
          ErlDrvTermData reply[] = {ERL_DRV_PORT, port_term, ERL_DRV_ATOM, loaded, ERL_DRV_TUPLE, 2};
          erl_drv_send_term(port_term, caller, reply, sizeof reply / sizeof reply[0]);
        }).detach();
      } catch (const std::exception&) {
        return -1;  // no thread: the NIF library's load pays it instead
      }
      return 0;
    }
    default:
      return -1;
  }
}

ErlDrvEntry make_entry() {
  ErlDrvEntry entry{};
  entry.start = start;
  entry.stop = stop;
  entry.control = control;
  entry.driver_name = const_cast<char*>(kName);
  entry.extended_marker = ERL_DRV_EXTENDED_MARKER;
  entry.major_version = ERL_DRV_EXTENDED_MAJOR_VERSION;
  entry.minor_version = ERL_DRV_EXTENDED_MINOR_VERSION;
  return entry;
}

ErlDrvEntry driver_entry = make_entry();

}  // namespace

extern "C" {
DRIVER_INIT(kelvastrom_preload) { return &driver_entry; }
}
