#include "core/platform/session_end.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vurn_core::platform::session_end {

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stopped = false;
std::optional<runtime::UnboundedSender<SessionEnding>> g_slot;

}  // namespace

runtime::Receiver<SessionEnding> subscribe_session_end() {
  auto [tx, rx] = runtime::unbounded_channel<SessionEnding>();
  std::lock_guard lk(g_mu);
  if (!g_slot) g_slot.emplace(std::move(tx));
  return std::move(rx);
}

void mark_agent_stopped() {
  {
    std::lock_guard lk(g_mu);
    g_stopped = true;
  }
  g_cv.notify_all();
}

bool wait_agent_stopped(std::chrono::milliseconds limit) {
  std::unique_lock lk(g_mu);
  return g_cv.wait_for(lk, limit, [] { return g_stopped; });
}

bool agent_stopped() {
  std::lock_guard lk(g_mu);
  return g_stopped;
}

}  // namespace vurn_core::platform::session_end
