#include "core/platform/session_end.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vurn_core::platform::session_end {

namespace {

// The longest stretch a waiter sleeps before it reads the clock again (a manual clock moves
// without waking it).
constexpr std::chrono::milliseconds kWaitSlice{10};

// The end of the OS session comes once to the whole process (the desktop shell and the agent it
// hosts alike), so the cell that carries it is the process's.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stopped = false;
std::optional<runtime::UnboundedSender<SessionEnding>> g_cell;

}  // namespace

runtime::Receiver<SessionEnding> subscribe_session_end() {
  auto [tx, rx] = runtime::unbounded_channel<SessionEnding>();
  std::lock_guard lk(g_mu);
  if (!g_cell) g_cell.emplace(std::move(tx));
  return std::move(rx);
}

void stop_agent_on_exit(runtime::Duration timeout, runtime::Clock& clock) {
  {
    std::lock_guard lk(g_mu);
    if (!g_cell || g_cell->is_closed()) return;
    if (!g_cell->send(SessionEnding{})) return;
  }
  const auto deadline = clock.now() + timeout;
  std::unique_lock lk(g_mu);
  while (!g_stopped) {
    const auto now = clock.now();
    if (now >= deadline) return;
    g_cv.wait_for(lk, std::min<runtime::Duration>(deadline - now, kWaitSlice));
  }
}

void mark_agent_stopped() {
  {
    std::lock_guard lk(g_mu);
    g_stopped = true;
  }
  g_cv.notify_all();
}

bool agent_stopped() {
  std::lock_guard lk(g_mu);
  return g_stopped;
}

}  // namespace vurn_core::platform::session_end
