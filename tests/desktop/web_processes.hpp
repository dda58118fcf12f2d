#pragma once

// WebKit's processes (WebKitWebProcess, WebKitNetworkProcess) that a process started, directly
// or through a sandbox launcher: whether a desktop in the tray runs any, and when they end.

#include <sys/types.h>

#include <cstddef>

namespace vurn_test {

std::size_t web_processes_of(pid_t pid);

}  // namespace vurn_test
