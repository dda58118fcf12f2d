/*
 * Runs a child program under a deadline, captures its two output streams, and watches processes by
 * id through /proc. The child is spawned in its own process group; one thread per stream reads its
 * output and an optional third feeds its input, while the calling thread polls for the exit.
 * Readers hand finished text over through a mutex-guarded channel, and one stop pipe wakes all the
 * helper threads. Each return after a successful spawn first reaps the child and joins the
 * threads, because they use locals of the run.
 */
#include "vurn_core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "vurn_core/connect/lock.hpp"

extern char** environ;

namespace vurn_core::process {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = std::chrono::milliseconds(50);
constexpr auto kOutputGrace = std::chrono::milliseconds(100);
constexpr auto kExitPollStep = std::chrono::milliseconds(250);

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, and the source is
// left at -1, so a descriptor is closed only once.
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
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec keeps these ends out of the child; the copies made by the dup2 file actions lack
  // the flag and survive the exec.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

// The output of both streams, handed over by the reader threads.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  // An empty optional means the stream has not ended; a stream that ended without output holds an
  // empty string.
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
    // Also entered for a hang-up without data, so that the read returns 0 and marks the stream
    // complete.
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
  ch.cv.notify_all();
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
    // The descriptor is non-blocking, so a write may be partial: if 65536 of 100000 bytes are
    // taken, `off` moves on and the next round sends the other 34464.
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Gives the child its end of input; a program that reads to the end would otherwise keep
  // waiting.
  fd.reset();
  // A SIGPIPE raised for this thread stays pending and is dropped when the thread ends.
  timespec zero{0, 0};
  sigtimedwait(&set, nullptr, &zero);
}

// Drops inherited entries the command removes or sets, then appends its own settings. A name in
// both lists therefore ends up set, since removal filters only what is inherited.
std::vector<std::string> child_environment(const Command& c) {
  std::vector<std::string> out;
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& r : c.env_remove)
      if (name == r) return true;
    for (const auto& [k, v] : c.env)
      if (name == k) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) out.emplace_back(*e);
  for (const auto& [k, v] : c.env) out.push_back(k + "=" + v);
  return out;
}

// Compares with the room left before adding, so a huge timeout gives the latest time point instead
// of overflowing. Callers pass no negative duration.
Clock::time_point add_clamped(Clock::time_point t, std::chrono::nanoseconds d) {
  const auto room = Clock::time_point::max() - t;
  if (d > room) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

std::optional<ProcessOutput> run_with_timeout(const Command& command, std::chrono::nanoseconds timeout) {
  auto now = Clock::now();
  auto deadline = add_clamped(now, std::max(timeout, std::chrono::nanoseconds(0)));
  // The connect lock's deadline can only shorten the run; if it has already passed, nothing is
  // started.
  if (auto limit = connect::connect_lock_deadline()) {
    if (*limit <= now) return std::nullopt;
    deadline = std::min(deadline, *limit);
  }
  if (command.program.empty()) return std::nullopt;

  Fd out_r, out_w, err_r, err_w, in_r, in_w, stop_r, stop_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(stop_r, stop_w)) return std::nullopt;
  if (command.stdin_mode == StdinMode::Bytes && !make_pipe(in_r, in_w)) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  if (command.stdin_mode == StdinMode::Null)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  else if (command.stdin_mode == StdinMode::Bytes)
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), STDIN_FILENO);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  // Blocked and ignored signals would otherwise carry over into the child. SIGKILL and SIGSTOP are
  // taken out because their handling cannot be changed.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The group id equals the child's pid, which lets the later kill of `-pid` reach descendants
  // that stayed in the group.
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.reserve(command.args.size() + 1);
  argv_s.push_back(command.program);
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  // These pointers refer into `argv_s`, which must be complete before they are taken and must
  // outlive the spawn call.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  // A reader sees end of file only when every write end is closed, so the parent has to drop its
  // own copies.
  out_w.reset();
  err_w.reset();
  in_r.reset();

  Channel channel;
  std::thread out_reader(read_stream, out_r.get(), stop_r.get(), 0, std::ref(channel));
  std::thread err_reader(read_stream, err_r.get(), stop_r.get(), 1, std::ref(channel));
  std::thread stdin_writer;
  if (command.stdin_mode == StdinMode::Bytes)
    stdin_writer = std::thread(write_stdin, std::move(in_w), std::cref(command.stdin_bytes), stop_r.get());

  bool reaped = false;
  // The order matters: kill first so the blocking wait ends, then reap, then wake the threads,
  // then join them.
  auto finish = [&](bool kill_group) {
    if (kill_group) {
      ::kill(-pid, SIGKILL);
      if (!reaped) ::kill(pid, SIGKILL);
    }
    if (!reaped) {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    // One byte serves all the threads: none of them reads it, so the pipe stays readable for every
    // poll.
    char b = 1;
    (void)!::write(stop_w.get(), &b, 1);
    out_reader.join();
    err_reader.join();
    if (stdin_writer.joinable()) stdin_writer.join();
  };

  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      finish(true);
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      finish(true);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollStep);
  }

  ProcessOutput result;
  // The low seven bits hold the ending signal and the next byte the exit code: exit 3 is 0x0300,
  // giving true and 3; death by signal 9 gives false and 0.
  result.exited = (status & 0x7f) == 0;
  result.code = (status >> 8) & 0xff;
  // Output may still be in flight after the exit. With a 5 s timeout, an exit at 1 s allows
  // waiting until 5 s, and one at 4.98 s until about 5.08 s.
  auto collect_until = std::max(deadline, Clock::now() + kOutputGrace);
  bool complete;
  {
    std::unique_lock lock(channel.mutex);
    complete = channel.cv.wait_until(lock, collect_until,
                                     [&] { return channel.streams[0] && channel.streams[1]; });
    if (complete) {
      result.stdout = std::move(*channel.streams[0]);
      result.stderr = std::move(*channel.streams[1]);
    }
  }
  finish(!complete);  // output held open past the grace: something of the group still runs
  if (!complete) return std::nullopt;
  return result;
}

bool process_gone(pid_t pid) {
  if (pid <= 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string stat = ss.str();
  // The program name stands in parentheses and may itself contain ")", so the last one is sought;
  // in "12 (a) b) S 1" the state letter is two places after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

// Returns nothing, so a caller cannot tell exit from timeout. The last sleep is cut to the time
// left: 300 ms means checks at about 0 and 250 ms.
void wait_for_process_exit(pid_t pid, std::chrono::nanoseconds timeout) {
  auto deadline = add_clamped(Clock::now(), std::max(timeout, std::chrono::nanoseconds(0)));
  while (Clock::now() < deadline) {
    if (process_gone(pid)) return;
    auto left = deadline - Clock::now();
    std::this_thread::sleep_for(std::min<Clock::duration>(kExitPollStep, left));
  }
}

}  // namespace vurn_core::process
