#include "core/connect/session_memo.hpp"

namespace vurn_core::connect {

namespace {
thread_local std::optional<ClaudeSessionsMemo> t_memo;
std::atomic<std::uint64_t> g_probe_changes{0};
// 0: no listing yet, 1: the last one worked, 2: the last one failed.
std::atomic<int> g_last_probe{0};
}  // namespace

ClaudeSessionsMemo* claude_sessions_memo() noexcept { return t_memo ? &*t_memo : nullptr; }
void set_claude_sessions_memo(std::optional<ClaudeSessionsMemo> memo) { t_memo = std::move(memo); }

SessionMemoScope::SessionMemoScope() {
  if (!t_memo) {
    t_memo.emplace();
    installed_ = true;
  }
}

SessionMemoScope::~SessionMemoScope() {
  if (installed_) t_memo.reset();
}

std::uint64_t claude_sessions_probe_changes() noexcept { return g_probe_changes.load(); }

void note_claude_sessions_probe(bool failed) noexcept {
  const int now = failed ? 2 : 1;
  const int before = g_last_probe.exchange(now);
  if (before != 0 && before != now) g_probe_changes.fetch_add(1);
}

}  // namespace vurn_core::connect
