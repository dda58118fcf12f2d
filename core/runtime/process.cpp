#include "core/runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/runtime/child.hpp"

namespace vurn_core::runtime::process {

namespace {

using runtime::Instant;
constexpr auto kPollStep = std::chrono::milliseconds(50);
constexpr auto kOutputGrace = std::chrono::milliseconds(100);
constexpr auto kOutputStep = std::chrono::milliseconds(2);
constexpr auto kExitPollStep = std::chrono::milliseconds(250);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A descriptor that becomes readable once the process has ended; none where the kernel has none.
Fd process_end_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

// A run's wait for `until` on its clock. The limit is registered on the clock for as long as the
// wait lasts, so that the clock counts the run among its sleepers; between looks at the child the
// thread waits for the child's end (`end_fd`) at most `step`, however the clock moves (a clock
// moved by hand must not keep a run whose child has ended waiting, nor does the child's end move
// it).
class LimitWait {
 public:
  LimitWait(runtime::Clock& clock, Instant until, int end_fd) : clock_(clock), until_(until), end_fd_(end_fd) {
    clock_.arm(link_, until_, waiter_);
  }
  ~LimitWait() { clock_.disarm(link_); }
  LimitWait(const LimitWait&) = delete;
  LimitWait& operator=(const LimitWait&) = delete;

  bool passed() const { return clock_.now() >= until_; }
  // Returns after `step`, before it once the limit is nearer, or at once when the child ends.
  void pause(std::chrono::milliseconds step) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - clock_.now());
    const auto wait = std::clamp(left, std::chrono::milliseconds(0), step);
    pollfd fd{end_fd_, POLLIN, 0};
    (void)::poll(&fd, end_fd_ >= 0 ? 1 : 0, static_cast<int>(wait.count()));
  }

 private:
  runtime::Clock& clock_;
  Instant until_;
  int end_fd_;
  detail::Waiter waiter_;  // only registered: nothing awaits it
  detail::TimerLink link_;
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

// The output of both streams, handed over by the reader threads.
struct Channel {
  std::mutex mutex;
  std::array<std::optional<std::string>, 2> streams;
};

// Reads `fd` to its end (or until `stop` becomes readable) and hands the bytes to the channel.
void read_stream(int fd, int stop, int index, Channel& ch) {
  std::string data;
  char buf[65536];
  bool complete = false;
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (got == 0) {
        complete = true;
        break;
      }
      data.append(buf, static_cast<std::size_t>(got));
    }
  }
  if (!complete) return;  // stopped: the caller gives up on the output
  std::lock_guard lock(ch.mutex);
  ch.streams[static_cast<std::size_t>(index)] = std::move(data);
}

// Feeds the child's standard input and closes it.
void write_stdin(Fd fd, const std::string& bytes, int stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // a child that stops reading must not kill us
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  std::size_t off = 0;
  while (off < bytes.size()) {
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  fd.reset();
  // A SIGPIPE raised for this thread stays pending and is dropped when the thread ends.
  timespec zero{0, 0};
  sigtimedwait(&set, nullptr, &zero);
}

Instant add_clamped(Instant t, std::chrono::nanoseconds d) {
  const auto room = Instant::max() - t;
  if (d > room) return Instant::max();
  return t + std::chrono::duration_cast<Instant::duration>(d);
}

// Starts the command with standard output and error going to the write ends given, standard
// input as its mode says.
Result<runtime::Child, CoreError> start(const Command& command, Fd& out_w, Fd& err_w, Fd& in_r) {
  runtime::ChildCommand cmd = child_command(command);
  switch (command.stdin_mode) {
    case StdinMode::Null: cmd.stdin_target = runtime::Stdio::null(); break;
    case StdinMode::Inherit: cmd.stdin_target = runtime::Stdio::inherit(); break;
    case StdinMode::Bytes: cmd.stdin_target = runtime::Stdio::from_fd(in_r.release()); break;
  }
  cmd.stdout_target = runtime::Stdio::from_fd(out_w.release());
  cmd.stderr_target = runtime::Stdio::from_fd(err_w.release());
  cmd.new_process_group = true;
  return runtime::spawn_child(cmd);  // our copies of the child's ends close with `cmd`
}

}  // namespace

runtime::ChildCommand child_command(const Command& command) {
  runtime::ChildCommand cmd;
  cmd.program = command.program;
  cmd.args = command.args;
  cmd.env = command.env;
  cmd.env_remove = command.env_remove;
  cmd.cwd = command.cwd;
  return cmd;
}

RunOutcome run_command(const Command& command, std::chrono::nanoseconds timeout, runtime::Clock& clock,
                       std::optional<Instant> deadline) {
  using F = RunOutcome::Failure;
  const Instant now = clock.now();
  Instant until = add_clamped(now, std::max(timeout, std::chrono::nanoseconds(0)));
  if (deadline) {
    if (*deadline <= now) return {std::nullopt, F::TimedOut, {}};
    until = std::min(until, *deadline);
  }
  if (command.program.empty()) {
    return {std::nullopt, F::NotStarted, CoreError::io(std::make_error_code(std::errc::invalid_argument))};
  }

  Fd out_r, out_w, err_r, err_w, in_r, in_w, stop_r, stop_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(stop_r, stop_w) ||
      (command.stdin_mode == StdinMode::Bytes && !make_pipe(in_r, in_w))) {
    return {std::nullopt, F::NotStarted, CoreError::io_errno(errno)};
  }
  auto spawned = start(command, out_w, err_w, in_r);
  if (!spawned) return {std::nullopt, F::NotStarted, std::move(spawned).error()};
  runtime::Child child = std::move(*spawned);

  Channel channel;
  std::thread out_reader(read_stream, out_r.get(), stop_r.get(), 0, std::ref(channel));
  std::thread err_reader(read_stream, err_r.get(), stop_r.get(), 1, std::ref(channel));
  std::thread stdin_writer;
  if (command.stdin_mode == StdinMode::Bytes)
    stdin_writer = std::thread(write_stdin, std::move(in_w), std::cref(command.stdin_bytes), stop_r.get());

  auto finish = [&](bool kill_group) {
    if (kill_group) {
      child.signal_group(SIGKILL);
      child.signal(SIGKILL);
    }
    (void)child.wait_blocking();
    char b = 1;
    (void)!::write(stop_w.get(), &b, 1);
    out_reader.join();
    err_reader.join();
    if (stdin_writer.joinable()) stdin_writer.join();
  };

  runtime::ExitStatus status;
  {
    const Fd end_fd = process_end_fd(child.pid());
    const LimitWait limit(clock, until, end_fd.get());
    while (true) {
      auto ended = child.try_wait();
      if (!ended) {
        finish(true);
        return {std::nullopt, F::Lost, {}};
      }
      if (*ended) {
        status = **ended;
        break;
      }
      if (limit.passed()) {
        finish(true);
        return {std::nullopt, F::TimedOut, {}};
      }
      limit.pause(kPollStep);
    }
  }

  ProcessOutput result;
  result.exited = status.exited;
  result.code = status.code;
  const Instant collect_until = std::max(until, clock.now() + kOutputGrace);
  bool complete = false;
  {
    const LimitWait limit(clock, collect_until, -1);
    while (true) {
      {
        std::lock_guard lock(channel.mutex);
        if (channel.streams[0] && channel.streams[1]) {
          result.stdout = std::move(*channel.streams[0]);
          result.stderr = std::move(*channel.streams[1]);
          complete = true;
          break;
        }
      }
      if (limit.passed()) break;
      limit.pause(kOutputStep);
    }
  }
  finish(!complete);  // output held open past the grace: something of the group still runs
  if (!complete) return {std::nullopt, F::Lost, {}};
  return {std::move(result), F::None, {}};
}

std::optional<ProcessOutput> run_with_timeout(const Command& command, std::chrono::nanoseconds timeout,
                                              runtime::Clock& clock, std::optional<Instant> deadline) {
  return run_command(command, timeout, clock, deadline).output;
}


void wait_for_process_exit(pid_t pid, std::chrono::nanoseconds timeout, runtime::Clock& clock) {
  const Instant until = add_clamped(clock.now(), std::max(timeout, std::chrono::nanoseconds(0)));
  while (!runtime::process_gone(pid)) {
    const Instant t = clock.now();
    if (t >= until) return;
    clock.block_until(std::min(t + kExitPollStep, until));
  }
}

}  // namespace vurn_core::runtime::process
