#pragma once

// A session bus of the test's own: dbus-daemon started for the test program (once, stopped at its
// exit) with DBUS_SESSION_BUS_ADDRESS pointing at it, as `dbus-run-session` gives a program. Tests
// skip when dbus-daemon isn't installed.

#include <optional>
#include <string>

namespace vurn_test {

// The bus's address, or nothing when dbus-daemon could not be started.
std::optional<std::string> session_bus();

}  // namespace vurn_test
