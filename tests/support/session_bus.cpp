#include "tests/support/session_bus.hpp"

#include <cstdlib>
#include <string>

#include "tests/support/announcing_server.hpp"

namespace vurn_test {

namespace {

struct DbusDaemon {
  // The daemon writes its address once it accepts connections.
  AnnouncingServer server{[](int fd) {
    return std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=" + std::to_string(fd)};
  }};

  DbusDaemon() {
    if (server.announced()) ::setenv("DBUS_SESSION_BUS_ADDRESS", server.announced()->c_str(), 1);
  }
};

}  // namespace

std::optional<std::string> session_bus() {
  static DbusDaemon daemon;
  return daemon.server.announced();
}

}  // namespace vurn_test
