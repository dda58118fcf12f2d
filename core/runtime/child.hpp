#pragma once

// Child processes for the asynchronous runtime: spawning with an argument vector, extra
// environment and chosen standard output and error, in a process group of its own; a non-blocking
// exit test and an awaited exit (through a pidfd) with a time limit; signals to the process or its
// group; and the descendants of a process from /proc.

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/wait.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vurn_core::runtime {

// Where one standard stream of a child goes.
class Stdio {
 public:
  enum class Kind { Inherit, Null, File };

  static Stdio inherit() { return Stdio(Kind::Inherit, nullptr); }
  static Stdio null() { return Stdio(Kind::Null, nullptr); }
  // Takes ownership of an open descriptor (closed when the last Stdio holding it goes).
  static Stdio from_fd(int fd);
  // Opens `path` for appending, creating it with mode 0666 (before the umask) when missing.
  static Result<Stdio, CoreError> append_to(const std::filesystem::path& path);

  Kind kind() const noexcept { return kind_; }
  int fd() const noexcept;

 private:
  struct Fd;
  Stdio(Kind k, std::shared_ptr<Fd> fd) : kind_(k), fd_(std::move(fd)) {}
  Kind kind_;
  std::shared_ptr<Fd> fd_;
};

struct ChildCommand {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) ours
  std::vector<std::string> env_remove;                   // left out of ours
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_target = Stdio::null();
  Stdio stdout_target = Stdio::inherit();
  Stdio stderr_target = Stdio::inherit();
  bool new_process_group = true;  // the child leads a group whose id is its process id
  bool kill_on_drop = false;      // SIGKILL (and reaping) when the Child is dropped unreaped
  // Set in the child before the program starts (prctl PR_SET_PDEATHSIG): the signal it gets when
  // the thread that started it ends. A failure of that call does not stop the start. A child whose
  // parent ended before the call (it would never get the signal) ends at once.
  std::optional<int> parent_death_signal;
  // With parent_death_signal: the child is started from the runtime kit's own thread, which lives as
  // long as this process, so that the signal comes when this process ends (a kill too), whichever
  // thread asked for the start.
  bool death_signal_with_process = false;
};

struct ExitStatus {
  bool exited = false;  // ended by exit() rather than by a signal
  int code = 0;         // exit code when exited
  int signal = 0;       // the signal that ended it otherwise
  bool success() const noexcept { return exited && code == 0; }
  std::string describe() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id; negative when there is none.
  pid_t pid() const noexcept { return pid_; }
  // The exit status once the child has been reaped.
  const std::optional<ExitStatus>& status() const noexcept { return status_; }
  bool reaped() const noexcept { return status_.has_value(); }

  // Reaps the child if it has ended, without waiting: its status, or nothing while it runs.
  Result<std::optional<ExitStatus>, CoreError> try_wait();
  // Waits for the child to end and reaps it (polling every 20 ms on `clock` where the kernel gives
  // no process descriptor).
  boost::asio::awaitable<Result<ExitStatus, CoreError>> wait(Clock& clock);
  // The same on the calling thread, blocking it (for blocking jobs, never a runtime worker).
  Result<ExitStatus, CoreError> wait_blocking();
  // The same for at most `limit` on `clock`: nothing when the time ran out.
  boost::asio::awaitable<std::optional<Result<ExitStatus, CoreError>>> wait_for(Clock& clock,
                                                                                      Duration limit);

  // Sends `sig` to the child alone; false when it is reaped, has no valid id, or kill() failed.
  bool signal(int sig) const noexcept;
  // Sends `sig` to the process group whose id is the child's id; false when that failed.
  bool signal_group(int sig) const noexcept;

 private:
  friend Result<Child, CoreError> spawn_child(const ChildCommand& cmd);
  void reset() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool kill_on_drop_ = false;
  std::optional<ExitStatus> status_;
};

// Starts the command. The error is Io with the operating system's error when the program cannot
// be started.
Result<Child, CoreError> spawn_child(const ChildCommand& cmd);

struct ProcessEntry {
  pid_t pid;
  pid_t ppid;
};

// A snapshot of every process's id and parent id, in /proc's order.
Result<std::vector<ProcessEntry>, CoreError> process_table();
// The descendants of `root` in the table, breadth first: children before grandchildren, one
// generation in table order; `root` itself and negative ids are left out.
std::vector<pid_t> descendants_of(pid_t root, const std::vector<ProcessEntry>& table);

// True when no process has this id any more (or the id is not a valid one), or it is a zombie.
bool process_gone(pid_t pid);

}  // namespace vurn_core::runtime
