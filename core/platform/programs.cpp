#include "core/platform/programs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vurn_core::platform {

namespace {

// The session's programs read nothing from this process.
runtime::ChildCommand session_child(const runtime::process::Command& command) {
  runtime::ChildCommand c = runtime::process::child_command(command);
  c.stdin_target = runtime::Stdio::null();
  return c;
}

class SystemPrograms final : public Programs {
 public:
  Result<ProgramExit, CoreError> run(const runtime::process::Command& command, ProgramOutput output) override {
    auto c = session_child(command);
    c.new_process_group = false;
    int read_end = -1;
    if (output == ProgramOutput::Null) {
      c.stdout_target = runtime::Stdio::null();
      c.stderr_target = runtime::Stdio::null();
    } else if (output == ProgramOutput::Capture) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(CoreError::io_errno(errno));
      read_end = p[0];
      c.stdout_target = runtime::Stdio::from_fd(p[1]);
      c.stderr_target = runtime::Stdio::null();
    }
    auto child = runtime::spawn_child(c);
    c = runtime::ChildCommand{};  // our copy of the pipe's write end goes, so the read sees its end
    ProgramExit out;
    if (read_end >= 0) {
      if (child) {
        char buf[4096];
        for (;;) {
          ssize_t n = ::read(read_end, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          out.stdout.append(buf, static_cast<std::size_t>(n));
        }
      }
      ::close(read_end);
    }
    if (!child) return fail(std::move(child).error());
    auto status = child->wait_blocking();
    if (!status) return fail(std::move(status).error());
    out.status = *status;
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
