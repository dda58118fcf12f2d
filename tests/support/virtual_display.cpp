/*
 * Starts one Xvfb for the test program on the first call and points the process's environment at
 * it, for whatever opens a display afterwards.
 */
#include "tests/support/virtual_display.hpp"

#include <cstdlib>
#include <string>

#include "tests/support/announcing_server.hpp"

namespace vurn_test {

namespace {

struct Xvfb {
  // Xvfb writes the display number once it accepts clients.
  AnnouncingServer server{[](int fd) {
    return std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fd), "-nolisten", "tcp", "-screen", "0",
                                    "1280x1024x24", "-nolock"};
  }};
  std::optional<std::string> display;

  Xvfb() {
    // Without an announced number the environment stays as it was and display stays empty.
    if (!server.announced()) return;
    display = ":" + *server.announced();
    ::setenv("DISPLAY", display->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  }
};

}  // namespace

std::optional<std::string> virtual_display() {
  // Built on the first call only, so a failed start is not tried again.
  static Xvfb xvfb;
  return xvfb.display;
}

}  // namespace vurn_test
