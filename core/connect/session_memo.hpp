#pragma once

// The memo of Claude Code session listings: one pass of the engine over waiting changes and
// connected apps asks Claude Code for its open sessions at most once per configuration folder.
// The pass's job holds it (`JobContext::sessions`, opened by `with_session_memo`); the Claude
// adapter fills it.
//
// The probe record's change counter goes up whenever the answer to "can the session listing be
// read" flips, so a pass that saw it move knows that what it showed about Claude Code may have
// changed. The engine's state holds the record; the Claude adapter reports into it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

// Configuration folder -> the open sessions' folders, or none when the listing failed.
using ClaudeSessionsMemo = std::map<std::string, std::optional<std::vector<std::string>>>;

// What the session listings of one run came to: the last listing's time and whether it failed, and
// how many times the listing started or stopped failing. Any thread may report or read.
class SessionProbe {
 public:
  SessionProbe() = default;
  SessionProbe(const SessionProbe&) = delete;
  SessionProbe& operator=(const SessionProbe&) = delete;

  // The adapter's report of one listing made at `at`: whether it failed.
  void note(bool failed, runtime::Instant at);
  // Whether the last listing failed, when it was made less than `within` before `now` (or after
  // it: a clock that went back); none otherwise.
  std::optional<bool> failed_within(runtime::Instant now, runtime::Duration within) const;
  std::uint64_t changes() const;

 private:
  mutable std::mutex mu_;
  std::optional<runtime::Instant> at_;  // guarded by mu_, as are the two below
  bool failed_ = false;
  std::uint64_t changes_ = 0;
};

}  // namespace vurn_core::connect
