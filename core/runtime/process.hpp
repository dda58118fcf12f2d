#pragma once

// Running other programs with a time limit from a blocking job, and waiting for a process to end.
// A command is always an argument vector (program and arguments), never a shell line. Children
// are started by the runtime kit's spawn_child; time is read from a runtime::Clock.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/runtime/child.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::runtime::process {

enum class StdinMode {
  Null,     // /dev/null
  Inherit,  // this process's standard input
  Bytes,    // a pipe fed with Command::stdin_bytes, then closed
};

struct Command {
  std::string program;            // a path, or a name looked up on this process's PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::pair<std::string, std::string>> env;  // variables set for the child
  std::vector<std::string> env_remove;                   // variables removed for the child
  std::optional<std::filesystem::path> cwd;              // working folder; this one's when none
  StdinMode stdin_mode = StdinMode::Null;
  std::string stdin_bytes;

  Command() = default;
  explicit Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}
};

struct ProcessOutput {
  std::string stdout;  // everything the child wrote to standard output
  std::string stderr;  // and to standard error
  bool exited = false;  // ended by exiting rather than by a signal
  int code = 0;         // exit code, meaningful when exited
};

// Runs the command in a process group of its own with its output captured, and waits for it up to
// `timeout`, and never past `deadline` when one is given (a job's own time budget, such as the
// connect lock's deadline; when it has passed already nothing is started). No result when the
// child could not be started, the time ran out (the child's whole group is killed), waiting
// failed, or its output did not arrive in time (a background process kept a pipe open: the group
// is killed then too). Blocks the calling thread.
std::optional<ProcessOutput> run_with_timeout(const Command& command, std::chrono::nanoseconds timeout,
                                              runtime::Clock& clock,
                                              std::optional<runtime::Instant> deadline = std::nullopt);

// The runtime kit's child for the command: program, arguments, environment and working folder
// (standard streams and the process group are the caller's to choose).
runtime::ChildCommand child_command(const Command& command);

// run_with_timeout for a caller that must tell why there is no output.
struct RunOutcome {
  enum class Failure {
    None,        // `output` holds the result
    NotStarted,  // the program could not be started (`start_error`)
    TimedOut,    // the time ran out (the group was killed), or the deadline had passed already
    Lost,        // waiting failed, or the output did not arrive in time (the group was killed)
  };
  std::optional<ProcessOutput> output;
  Failure failure = Failure::None;
  std::optional<CoreError> start_error;  // Io, with NotStarted
};
RunOutcome run_command(const Command& command, std::chrono::nanoseconds timeout, runtime::Clock& clock,
                       std::optional<runtime::Instant> deadline = std::nullopt);

// Returns when the process is gone (or a zombie) or the timeout has passed. Blocks the calling
// thread.
void wait_for_process_exit(pid_t pid, std::chrono::nanoseconds timeout, runtime::Clock& clock);

}  // namespace vurn_core::runtime::process
