#pragma once

// Test helpers for child processes: a shell command, and waiting a bounded while for something a
// child (or another thread) does.

#include "core/runtime/child.hpp"
#include "tests/support/eventually.hpp"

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

}  // namespace vurn_test
