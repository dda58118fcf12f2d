#pragma once

// A display of the test's own: Xvfb started for the test program (once, stopped at its exit),
// with DISPLAY pointing at it and the session's settings a desktop test expects (X11 backend, no
// accessibility bus, no DMA-BUF renderer). Tests skip when Xvfb isn't installed.

#include <optional>
#include <string>

namespace vurn_test {

// The display's name (":N"), or nothing when Xvfb could not be started.
std::optional<std::string> virtual_display();

}  // namespace vurn_test
