#include "core/connect/session_memo.hpp"

namespace vurn_core::connect {

namespace {
// Per thread: the memo of the pass the calling thread runs now (see the header).
thread_local std::optional<ClaudeSessionsMemo> t_memo;
}  // namespace

ClaudeSessionsMemo* claude_sessions_memo() noexcept { return t_memo ? &*t_memo : nullptr; }

SessionMemoScope::SessionMemoScope() {
  if (!t_memo) {
    t_memo.emplace();
    installed_ = true;
  }
}

SessionMemoScope::~SessionMemoScope() {
  if (installed_) t_memo.reset();
}

void SessionProbe::note(bool failed, runtime::Instant at) {
  std::lock_guard lock(mu_);
  if (at_ && failed_ != failed) ++changes_;
  at_ = at;
  failed_ = failed;
}

std::optional<bool> SessionProbe::failed_within(runtime::Instant now, runtime::Duration within) const {
  std::lock_guard lock(mu_);
  if (!at_ || (*at_ <= now && now - *at_ >= within)) return std::nullopt;
  return failed_;
}

std::uint64_t SessionProbe::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

}  // namespace vurn_core::connect
