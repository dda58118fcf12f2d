#pragma once

// One job of the connection engine: a command-line connect or disconnect, a desktop command, a
// check of the connect prompt, one pass of the agent's upkeep. Whoever starts the job makes its
// `JobContext` and hands it to everything the job calls that takes the connect lock, starts a
// program, writes waiting changes or asks Claude Code for its sessions. `{}` is a job without a
// time limit, outside any change or pass.

#include <optional>

#include "core/connect/session_memo.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

class ConnectLock;

// A job's time limit: a point on the clock that the job reads its time on.
struct Deadline {
  runtime::Instant at{};
  runtime::Clock* clock = nullptr;  // never null in a set deadline
};

// Handed down by const reference: a step that changes what its callees see (a change's runner,
// a pass opening its session memo) hands them a copy with that change made.
struct JobContext {
  // None: the connect lock is waited for as long as it takes, and programs run within their own
  // timeouts only. Set: the lock gives up and every program started is ended at this point.
  std::optional<Deadline> deadline;
  // An app change runs now (`run_app_change`): the pending writers leave the resolution of the
  // waiting changes their rewrite removed to the change's runner.
  bool in_change = false;
  // Claude Code's session listings of this pass (`with_session_memo`); none outside a pass, so
  // that every listing asks Claude Code again. Owned by the pass.
  ClaudeSessionsMemo* sessions = nullptr;
  // The hold of the connect lock this job runs under, when the step that owns the lock for the
  // job took it (`under_connect_lock`): the steps it calls go on under that hold and take none of
  // their own. Set only by that owner, on its thread, for as long as its call runs.
  const ConnectLock* lock = nullptr;

  // A job that must be done when `clock` reaches `at`.
  static JobContext until(runtime::Instant at, runtime::Clock& clock) { return JobContext{Deadline{at, &clock}}; }
};

// Runs the pass `run(job)` with a session memo: the job's own when it has one (an outer pass's),
// else an empty one that lives as long as the pass.
template <class F>
auto with_session_memo(const JobContext& job, F&& run) {
  if (job.sessions) return run(job);
  ClaudeSessionsMemo memo;
  JobContext pass = job;
  pass.sessions = &memo;
  return run(static_cast<const JobContext&>(pass));
}

}  // namespace vurn_core::connect
