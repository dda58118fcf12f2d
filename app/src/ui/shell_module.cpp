#include "app/src/ui/shell_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The module's bytes, placed by the executable's own source (app/src/shell_module_bytes.S); a
// program built without them sees null addresses.
extern "C" {
extern const char tessaryn_shell_module_begin[] __attribute__((weak));
extern const char tessaryn_shell_module_end[] __attribute__((weak));
extern const char tessaryn_web_module_begin[] __attribute__((weak));
extern const char tessaryn_web_module_end[] __attribute__((weak));
}

namespace tessaryn::ui {

using vurn_core::CoreError;

namespace {

// Kernels from 6.3 on may refuse to map an in-memory file for execution unless it asks to be
// executable; older ones reject the flag, and then the file is made without it.
#ifndef MFD_EXEC
constexpr unsigned kMfdExec = 0x0010U;
#else
constexpr unsigned kMfdExec = MFD_EXEC;
#endif

int make_memory_file(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | kMfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool display_named(const char* x11, const char* wayland) { return (x11 && *x11) || (wayland && *wayland); }

std::string_view built_in_shell_module() {
  if (!tessaryn_shell_module_begin || !tessaryn_shell_module_end) return {};
  return {tessaryn_shell_module_begin, static_cast<std::size_t>(tessaryn_shell_module_end - tessaryn_shell_module_begin)};
}

std::string_view built_in_web_module() {
  if (!tessaryn_web_module_begin || !tessaryn_web_module_end) return {};
  return {tessaryn_web_module_begin,
          static_cast<std::size_t>(tessaryn_web_module_end - tessaryn_web_module_begin)};
}

vurn_core::Result<ShellEntry, CoreError> load_shell_module(std::string_view bytes) {
  auto entry = load_module(bytes, "tessaryn-shell", kShellEntryName, true);
  if (!entry) return vurn_core::fail(entry.error());
  return reinterpret_cast<ShellEntry>(*entry);
}

vurn_core::Result<void*, CoreError> load_module(std::string_view bytes, const char* name, const char* entry_name,
                                                bool global) {
  if (bytes.empty()) return vurn_core::fail(CoreError::other("this program was built without the desktop shell"));
  const int fd = make_memory_file(name);
  if (fd < 0) return vurn_core::fail(CoreError::other("memfd_create: " + std::string(std::strerror(errno))));
  if (!write_all(fd, bytes)) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return vurn_core::fail(CoreError::other("writing the module: " + why));
  }
  // The loader knows a loaded object by the path it was opened under and hands back the one it
  // has for a path it has seen. The descriptor stays open for the module's life (the process's),
  // so that no later module's in-memory file gets its number and with it this path.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (!handle) {
    const char* why = ::dlerror();
    ::close(fd);
    return vurn_core::fail(CoreError::other(std::string(why ? why : "dlopen failed")));
  }
  void* entry = ::dlsym(handle, entry_name);
  if (!entry) return vurn_core::fail(CoreError::other(std::string("the module has no ") + entry_name));
  return entry;
}

}  // namespace tessaryn::ui
