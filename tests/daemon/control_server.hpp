#pragma once

// The agent's control socket server set up as its start does it: the root's socket bound first
// (a file other than a socket left in its place cleared), then served in a task of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "core/daemon/channels.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_test {

inline vurn_core::runtime::JoinHandle<void> serve_control_socket(vurn_core::runtime::Runtime& rt,
                                                                 const std::filesystem::path& root,
                                                                 vurn_core::daemon::StatusReceiver status_rx,
                                                                 vurn_core::daemon::RequestSender request_tx,
                                                                 vurn_core::runtime::Clock& clock) {
  auto bound = vurn_core::daemon::ipc::bind_control_socket(rt.executor(), root);
  EXPECT_TRUE(bound) << bound.error().text();
  if (!bound) return vurn_core::runtime::spawn(rt, []() -> vurn_core::runtime::Task<void> { co_return; }());
  return vurn_core::runtime::spawn(rt, vurn_core::daemon::ipc::serve_control_listener(
                                           std::move(*bound), std::move(status_rx), std::move(request_tx), clock));
}

}  // namespace vurn_test
