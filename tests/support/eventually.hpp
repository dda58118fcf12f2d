#pragma once

// Waiting on effects of other threads and processes that no test clock decides (a child process
// wrote its file, a worker took a message): polls `f` every millisecond of real time until it
// holds or the limit passes, then asks once more. The limit only bounds a failing test; a passing
// one returns as soon as the condition holds.

#include <chrono>
#include <thread>

namespace vurn_test {

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return static_cast<bool>(f());
}

}  // namespace vurn_test
