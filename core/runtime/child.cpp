#include "core/runtime/child.hpp"

#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace vurn_core::runtime {

namespace asio = boost::asio;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// The program's path: as given when it holds a '/', else the first executable of that name on
// PATH; empty when there is none.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// Closes every descriptor from `from` up, but `keep` (async-signal-safe; for the child between
// fork and exec). Whatever this process opened without close-on-exec, or opened while another
// thread forked, would otherwise live on in the child: an engine that kept the agent's listening
// socket holds the API port after the agent is gone.
void close_from(int from, int keep) noexcept {
  auto close_range = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9: one by one, up to the descriptor limit.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const unsigned end = limit > 0 && limit < (1L << 20) ? static_cast<unsigned>(limit) - 1 : (1U << 20) - 1;
    for (unsigned fd = first; fd <= std::min(last, end); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep >= from) {
    close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep) - 1);
    close_range(static_cast<unsigned>(keep) + 1, ~0U);
  } else {
    close_range(static_cast<unsigned>(from), ~0U);
  }
}

// The start with a step of our own before exec (posix_spawn has none): fork, then in the child
// only async-signal-safe calls. An exec failure comes back through a close-on-exec pipe.
Result<pid_t, std::error_code> fork_exec(const ChildCommand& cmd, char** argv, char** envp) {
  const std::string program = resolve_program(cmd.program);
  if (program.empty()) return fail(std::make_error_code(std::errc::no_such_file_or_directory));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(last_error());
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    auto ec = last_error();
    ::close(report[0]);
    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    return fail(ec);
  }
  if (pid == 0) {
    ::close(report[0]);
    if (cmd.parent_death_signal) {
      (void)::prctl(PR_SET_PDEATHSIG, *cmd.parent_death_signal);
      // The parent ended between the fork and the call: no signal will come, so this ends now.
      if (::getppid() != parent) ::_exit(127);
    }
    if (cmd.new_process_group) (void)::setpgid(0, 0);
    auto route = [&](const Stdio& s, int target) {
      if (s.kind() == Stdio::Kind::Null && null_fd >= 0) ::dup2(null_fd, target);
      if (s.kind() == Stdio::Kind::File) ::dup2(s.fd(), target);
    };
    route(cmd.stdin_target, STDIN_FILENO);
    route(cmd.stdout_target, STDOUT_FILENO);
    route(cmd.stderr_target, STDERR_FILENO);
    // Only the three standard streams go on, and the report pipe until exec closes it.
    close_from(STDERR_FILENO + 1, report[1]);
    if (cmd.cwd && ::chdir(cmd.cwd->c_str()) != 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv, envp);
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return fail(std::error_code(child_errno, std::system_category()));
  }
  return pid;
}

// The thread the children whose parent-death signal comes with this process are started from:
// Linux sends that signal when the thread that forked the child ends, so this one never ends (it
// is never joined, nor is its state ever freed). A start waits for it.
class ProcessLongSpawner {
 public:
  static ProcessLongSpawner& get() {
    static auto* spawner = new ProcessLongSpawner();
    return *spawner;
  }

  Result<pid_t, std::error_code> start(const ChildCommand& cmd, char** argv, char** envp) {
    Job job{&cmd, argv, envp, std::nullopt, false};
    std::unique_lock lk(mu_);
    jobs_.push_back(&job);
    wake_.notify_all();
    wake_.wait(lk, [&] { return job.done; });
    return std::move(*job.started);
  }

 private:
  struct Job {
    const ChildCommand* cmd;
    char** argv;
    char** envp;
    std::optional<Result<pid_t, std::error_code>> started;
    bool done = false;
  };

  ProcessLongSpawner() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      auto started = fork_exec(*job->cmd, job->argv, job->envp);
      lk.lock();
      job->started.emplace(std::move(started));
      job->done = true;
      wake_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
};

}  // namespace

// ---- Stdio

struct Stdio::Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

Stdio Stdio::from_fd(int fd) { return Stdio(Kind::File, std::make_shared<Fd>(fd)); }

Result<Stdio, CoreError> Stdio::append_to(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(CoreError::io(last_error()));
  return from_fd(fd);
}

int Stdio::fd() const noexcept { return fd_ ? fd_->fd : -1; }

std::string ExitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  return "killed by signal " + std::to_string(signal);
}

// ---- spawning

// The child gets its three standard streams and no other descriptor of this process, whether
// close-on-exec or not (see close_from).
Result<Child, CoreError> spawn_child(const ChildCommand& cmd) {
  if (cmd.program.empty()) return fail(CoreError::io(std::make_error_code(std::errc::invalid_argument)));

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Our environment with the command's variables set over it.
  std::map<std::string, std::string> env_map;
  std::vector<std::string> env_order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    if (std::find(cmd.env_remove.begin(), cmd.env_remove.end(), key) != cmd.env_remove.end()) continue;
    if (!env_map.count(key)) env_order.push_back(key);
    env_map[key] = eq == std::string::npos ? std::string() : kv.substr(eq + 1);
  }
  for (const auto& [k, v] : cmd.env) {
    if (!env_map.count(k)) env_order.push_back(k);
    env_map[k] = v;
  }
  std::vector<std::string> env_s;
  for (const auto& k : env_order) env_s.push_back(k + "=" + env_map[k]);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (cmd.parent_death_signal) {
    auto started = cmd.death_signal_with_process ? ProcessLongSpawner::get().start(cmd, argv.data(), envp.data())
                                                 : fork_exec(cmd, argv.data(), envp.data());
    if (!started) return fail(CoreError::io(started.error()));
    Child c;
    c.pid_ = *started;
    c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, c.pid_, 0));
    if (c.pidfd_ >= 0) ::fcntl(c.pidfd_, F_SETFD, FD_CLOEXEC);
    c.kill_on_drop_ = cmd.kill_on_drop;
    return c;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  auto route = [&](const Stdio& s, int target, int null_flags) {
    switch (s.kind()) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
        break;
      case Stdio::Kind::File:
        // dup2 clears close-on-exec on the target descriptor.
        posix_spawn_file_actions_adddup2(&fa, s.fd(), target);
        break;
    }
  };
  route(cmd.stdin_target, STDIN_FILENO, O_RDONLY);
  route(cmd.stdout_target, STDOUT_FILENO, O_WRONLY);
  route(cmd.stderr_target, STDERR_FILENO, O_WRONLY);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
  // The child gets its three standard streams and nothing else of ours (see close_from).
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals this process ignores (SIGPIPE) or handles go back to their defaults in the child.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = cmd.program.find('/') == std::string::npos
               ? posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return fail(CoreError::io(std::error_code(rc, std::system_category())));

  Child c;
  c.pid_ = pid;
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: waits then poll
  if (c.pidfd_ >= 0) ::fcntl(c.pidfd_, F_SETFD, FD_CLOEXEC);
  c.kill_on_drop_ = cmd.kill_on_drop;
  return c;
}

// ---- Child

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      kill_on_drop_(std::exchange(o.kill_on_drop_, false)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    kill_on_drop_ = std::exchange(o.kill_on_drop_, false);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() noexcept {
  if (kill_on_drop_ && pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      // Not gone yet: reap it in the background so that no zombie stays behind.
      pid_t pid = pid_;
      std::thread([pid] {
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  status_.reset();
  kill_on_drop_ = false;
}

Result<std::optional<ExitStatus>, CoreError> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(CoreError::io(std::make_error_code(std::errc::no_such_process)));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(CoreError::io(last_error()));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = from_wait_status(st);
  return status_;
}

asio::awaitable<Result<ExitStatus, CoreError>> Child::wait(Clock& clock) {
  for (;;) {
    auto now = try_wait();
    if (!now) co_return fail(now.error());
    if (*now) co_return **now;
    if (pidfd_ >= 0) {
      // The pidfd turns readable when the process ends.
      auto ex = co_await asio::this_coro::executor;
      asio::posix::stream_descriptor sd(ex, ::dup(pidfd_));
      auto [ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return fail(CoreError::io(std::error_code(ec.value(), std::system_category())));
    } else {
      co_await sleep_for(clock, std::chrono::milliseconds(20));
    }
  }
}

Result<ExitStatus, CoreError> Child::wait_blocking() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(CoreError::io(std::make_error_code(std::errc::no_such_process)));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(CoreError::io(last_error()));
  status_ = from_wait_status(st);
  return *status_;
}

asio::awaitable<std::optional<Result<ExitStatus, CoreError>>> Child::wait_for(Clock& clock,
                                                                                   Duration limit) {
  auto r = co_await timeout(clock, limit, wait(clock));
  co_return r;
}

bool Child::signal(int sig) const noexcept {
  if (status_ || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

bool Child::signal_group(int sig) const noexcept {
  if (pid_ <= 0) return false;
  return ::kill(-pid_, sig) == 0;
}

// ---- process table

Result<std::vector<ProcessEntry>, CoreError> process_table() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return fail(CoreError::io(last_error()));
  std::vector<ProcessEntry> out;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (*name < '0' || *name > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0') continue;
    std::ifstream f(std::string("/proc/") + name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;  // the process ended meanwhile
    // "pid (comm) state ppid ..."; the command name may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = -1;
    if (!(rest >> state >> ppid)) continue;
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid)});
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> descendants_of(pid_t root, const std::vector<ProcessEntry>& table) {
  std::vector<pid_t> list{root};
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (const auto& p : table) {
      if (p.ppid == list[i] && p.pid != root) {
        bool seen = false;
        for (pid_t q : list) seen = seen || q == p.pid;
        if (!seen) list.push_back(p.pid);
      }
    }
  }
  std::vector<pid_t> out;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i] >= 0) out.push_back(list[i]);
  }
  return out;
}

bool process_gone(pid_t pid) {
  if (pid <= 0) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';  // zombie, or dead (old kernels: 'x')
}

}  // namespace vurn_core::runtime
