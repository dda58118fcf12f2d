#pragma once

// The programs of the user's session that the platform layer runs: `systemctl --user`,
// `systemd-run`, the desktop cache tools and the program itself started detached. They go through
// this seam so that tests answer for a service manager and a desktop that CI does not have; the
// one stand-in records every command and answers from a table (tests/support/fake_programs).

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "core/foundation/error.hpp"
#include "core/runtime/process.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/child.hpp"

namespace vurn_core::platform {

// Where a program's standard output goes while it runs to its end. Its standard error never
// reaches this process's: a command prints only its own words, and what the program said goes to
// the log (WARN when it failed, DEBUG otherwise).
enum class ProgramOutput {
  Logged,   // to the log, with its standard error
  Null,     // the null device
  Capture,  // collected
  // Collected, from a program asked a question whose exit status is part of its answer
  // (`systemctl is-enabled` ends with 1 for "not-found"): what it said is logged at DEBUG.
  Answer,
};

struct ProgramExit {
  runtime::ExitStatus status;
  std::string stdout;  // with ProgramOutput::Capture
  std::string stderr;  // what it wrote to its standard error (and its output, with Logged)
};

class Programs {
 public:
  virtual ~Programs() = default;
  // Runs the command to its end without a time limit, standard input from the null device. The
  // error is Io with the operating system's error when it could not be started.
  virtual Result<ProgramExit, CoreError> run(const runtime::process::Command& command, ProgramOutput output) = 0;
  // runtime::process::run_with_timeout, the limit counted on `clock`.
  virtual std::optional<runtime::process::ProcessOutput> run_with_timeout(const runtime::process::Command& command,
                                                                 std::chrono::nanoseconds limit,
                                                                 runtime::Clock& clock) = 0;
  // Starts the command in a process group of its own with standard input, output and error on
  // the null device and does not wait for it; the error is Io, as for run.
  virtual Result<void, CoreError> start_detached(const runtime::process::Command& command) = 0;
};

// The programs of this computer.
Programs& system_programs();

// The command as each word in double quotes, separated by blanks ("systemctl" "--user" "stop").
std::string quoted_command(const runtime::process::Command& command);

}  // namespace vurn_core::platform
