#pragma once

// The memo of Claude Code session listings: one pass of the engine over waiting changes and
// connected apps asks Claude Code for its open sessions at most once per configuration folder.
// The memo is per thread; a scope installs an empty one when the thread has none and removes it at
// its end, and an inner scope uses the outer one. The Claude adapter fills it.
//
// The change counter goes up whenever the answer to "can the session listing be read" flips, so a
// pass that saw it move knows that what it showed about Claude Code may have changed.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vurn_core::connect {

// Configuration folder -> the open sessions' folders, or none when the listing failed.
using ClaudeSessionsMemo = std::map<std::string, std::optional<std::vector<std::string>>>;

// This thread's memo; null outside every scope.
ClaudeSessionsMemo* claude_sessions_memo() noexcept;
void set_claude_sessions_memo(std::optional<ClaudeSessionsMemo> memo);

class SessionMemoScope {
 public:
  SessionMemoScope();
  ~SessionMemoScope();
  SessionMemoScope(const SessionMemoScope&) = delete;
  SessionMemoScope& operator=(const SessionMemoScope&) = delete;

 private:
  bool installed_ = false;
};

// Runs the job inside a memo scope.
template <class F>
auto with_session_memo(F&& job) {
  SessionMemoScope scope;
  return job();
}

// How many times the session listing started or stopped failing in this process.
std::uint64_t claude_sessions_probe_changes() noexcept;
// The adapter's report of one listing: whether it failed.
void note_claude_sessions_probe(bool failed) noexcept;

}  // namespace vurn_core::connect
