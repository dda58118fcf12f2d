#include "core/platform/listener_keeper.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/foundation/log.hpp"
#include "core/runtime/child.hpp"

namespace vurn_core::platform::listener_keeper {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::platform::listener_keeper";
constexpr std::string_view kKeptWord = "kept\n";
// How long the running copy waits for the keeper to hold the listeners (it starts and answers in
// milliseconds; a keeper that can't is no keeper).
constexpr int kKeptWaitMs = 5000;
// More than the agent ever hands over (its loopback and LAN listeners of two ports).
constexpr std::size_t kMostListeners = 16;

// Reads exactly `word` from `fd` within `wait_ms`.
bool read_word(int fd, std::string_view word, int wait_ms) {
  std::string got;
  while (got.size() < word.size()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[16];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, word.size() - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == word;
}

// One byte with `fds` attached.
bool send_listeners(int socket, std::span<const int> fds) {
  if (fds.empty() || fds.size() > kMostListeners) return false;
  char byte = 'L';
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostListeners)] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

}  // namespace

std::optional<int> start_listener_keeper(const fs::path& root, std::span<const int> listeners) {
  int ends[2];
  if (listeners.empty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  runtime::ChildCommand keeper;
  // This program's own file, which knows the keeper's command (the installed one is the new program).
  keeper.program = "/proc/self/exe";
  keeper.args = {std::string(kKeeperCommand)};
  keeper.env.emplace_back("TESSARYN_ROOT", root.native());
  keeper.stdin_target = runtime::Stdio::from_fd(ends[1]);
  keeper.stdout_target = runtime::Stdio::null();
  keeper.stderr_target = runtime::Stdio::null();
  // It leaves at once, leaving the keeper itself behind it, which no copy of the program then reaps.
  auto started = runtime::spawn_child(keeper);
  keeper.stdin_target = runtime::Stdio::null();  // the keeper's end closes here
  bool left = false;
  if (started) {
    const auto ended = started->wait_blocking();
    left = ended && ended->success();
  }
  if (!left || !send_listeners(ends[0], listeners) || !read_word(ends[0], kKeptWord, kKeptWaitMs)) {
    LOG_WARN(kTarget, "the listening sockets' keeper didn't start; they are handed over without one");
    ::close(ends[0]);
    return std::nullopt;
  }
  return ends[0];
}

std::vector<int> take_kept_listeners(int note) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostListeners)] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = -1;
  do {
    n = ::recvmsg(note, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  std::vector<int> fds;
  if (n != 1) return fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    fds.resize(count);
    std::memcpy(fds.data(), CMSG_DATA(c), sizeof(int) * count);
  }
  if (!fds.empty()) (void)::send(note, kKeptWord.data(), kKeptWord.size(), MSG_NOSIGNAL);
  return fds;
}

KeeperEnd wait_for_serving(int note, int stop_signals) {
  std::string got;
  for (;;) {
    pollfd p[2] = {{note, POLLIN, 0}, {stop_signals, POLLIN, 0}};
    const int ready = ::poll(p, stop_signals >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p[1].revents & POLLIN) != 0) return KeeperEnd::Gone;
    char buf[64];
    const ssize_t n = ::read(note, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KeeperEnd::Gone;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find(kServingWord) != std::string::npos) return KeeperEnd::Serving;
    if (got.size() > 4096) got.erase(0, got.size() - kServingWord.size());
  }
}

void say_serving(int note) {
  if (note < 0) return;
  (void)::send(note, kServingWord.data(), kServingWord.size(), MSG_NOSIGNAL);
  ::close(note);
}

}  // namespace vurn_core::platform::listener_keeper
