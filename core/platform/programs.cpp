#include "core/platform/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::platform {

namespace {

constexpr const char* kTarget = "vurn_core::platform";

// The session's programs read nothing from this process.
runtime::ChildCommand session_child(const runtime::process::Command& command) {
  runtime::ChildCommand c = runtime::process::child_command(command);
  c.stdin_target = runtime::Stdio::null();
  return c;
}

// Reads both pipes to their ends (`out_fd` -1: only the other), so that neither fills up while
// the other is read.
void read_both(int out_fd, std::string& out, int err_fd, std::string& err) {
  pollfd fds[2] = {{err_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
  std::string* into[2] = {&err, &out};
  int open = out_fd >= 0 ? 2 : 1;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips it from now on
        --open;
        continue;
      }
      into[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
}

void log_what_it_said(const runtime::process::Command& command, const ProgramExit& ran, ProgramOutput output) {
  const std::string said = trim_unicode_space(lossy_utf8(ran.stderr));
  if (said.empty()) return;
  if (ran.status.success() || output == ProgramOutput::Answer) {
    LOG_DEBUG(kTarget, "program's messages", {"command", quoted_command(command)}, {"output", said});
  } else {
    LOG_WARN(kTarget, "program failed", {"command", quoted_command(command)}, {"status", ran.status.describe()},
             {"output", said});
  }
}

class SystemPrograms final : public Programs {
 public:
  Result<ProgramExit, CoreError> run(const runtime::process::Command& command, ProgramOutput output) override {
    auto c = session_child(command);
    c.new_process_group = false;
    int err_pipe[2], out_pipe[2] = {-1, -1};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(CoreError::io_errno(errno));
    c.stderr_target = runtime::Stdio::from_fd(err_pipe[1]);
    if (output == ProgramOutput::Null) {
      c.stdout_target = runtime::Stdio::null();
    } else if (output == ProgramOutput::Logged) {
      c.stdout_target = c.stderr_target;
    } else if (::pipe2(out_pipe, O_CLOEXEC) == 0) {
      c.stdout_target = runtime::Stdio::from_fd(out_pipe[1]);
    } else {
      const int failure = errno;
      ::close(err_pipe[0]);
      return fail(CoreError::io_errno(failure));
    }
    auto child = runtime::spawn_child(c);
    c = runtime::ChildCommand{};  // our copies of the pipes' write ends go, so the reads see their ends
    ProgramExit out;
    if (child) read_both(out_pipe[0], out.stdout, err_pipe[0], out.stderr);
    ::close(err_pipe[0]);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    if (!child) return fail(std::move(child).error());
    auto status = child->wait_blocking();
    if (!status) return fail(std::move(status).error());
    out.status = *status;
    log_what_it_said(command, out, output);
    return out;
  }

  std::optional<runtime::process::ProcessOutput> run_with_timeout(const runtime::process::Command& command,
                                                         std::chrono::nanoseconds limit,
                                                         runtime::Clock& clock) override {
    return runtime::process::run_with_timeout(command, limit, clock);
  }

  Result<void, CoreError> start_detached(const runtime::process::Command& command) override {
    auto c = session_child(command);
    c.stdout_target = runtime::Stdio::null();
    c.stderr_target = runtime::Stdio::null();
    c.new_process_group = true;
    auto child = runtime::spawn_child(c);
    if (!child) return fail(std::move(child).error());
    // Nobody waits for a detached program, yet each one that ends stays a zombie until it is
    // reaped: a waiter of its own does that whenever it ends (xdg-open at once, the program
    // itself perhaps never).
    std::thread([child = std::move(*child)]() mutable { (void)child.wait_blocking(); }).detach();
    return {};
  }
};

void append_quoted(std::string& out, std::string_view word) {
  out += '"';
  for (char ch : word) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
}

}  // namespace

// This computer's programs, with no state of their own beyond the process's environment: one per
// process.
Programs& system_programs() {
  static SystemPrograms programs;
  return programs;
}

std::string quoted_command(const runtime::process::Command& command) {
  std::string out;
  append_quoted(out, command.program);
  for (const auto& a : command.args) {
    out += ' ';
    append_quoted(out, a);
  }
  return out;
}

}  // namespace vurn_core::platform
