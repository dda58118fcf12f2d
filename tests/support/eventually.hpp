#pragma once

// Waiting on effects of other threads and processes that no test clock decides (a child process
// wrote its file, a worker took a message): polls `f` every millisecond of real time until it
// holds or the limit passes, then asks once more. The limit only bounds a failing test; a passing
// one returns as soon as the condition holds.
//
// Where the effect needs a loop of the test's own thread turned meanwhile (the GTK main loop, a
// D-Bus connection), `turn` runs between two looks instead of the millisecond's sleep.

#include <chrono>
#include <thread>

namespace vurn_test {

template <class F, class Turn>
bool eventually(F&& f, std::chrono::milliseconds limit, Turn&& turn) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    turn();
  }
  return static_cast<bool>(f());
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually(std::forward<F>(f), limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

}  // namespace vurn_test
