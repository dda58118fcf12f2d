#pragma once

// Test helpers for child processes: a shell command, and waiting a bounded while for something a
// child (or another thread) does.

#include "core/runtime/child.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace vurn_test {

// `/bin/sh -c script`.
inline vurn_core::runtime::ChildCommand sh(std::string script) {
  vurn_core::runtime::ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// True once `f()` holds, polled every millisecond for up to three seconds.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace vurn_test
