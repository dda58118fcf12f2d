#include "tests/support/scripted_agent.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/foundation/root.hpp"
#include "core/status/json.hpp"
#include "core/daemon/status/publish.hpp"

namespace vurn_test {

namespace fs = std::filesystem;
namespace ipc = vurn_core::status::ipc;

namespace {

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

int bound_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  fs::remove(path, ec);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address_of(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind " + path.string());
  }
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ScriptedAgent::ScriptedAgent(fs::path root) : path_(vurn_core::control_socket_path(root)) {
  listen_fd_ = bound_socket(path_);
  if (::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot listen");
  thread_ = std::thread([this] { serve(); });
}

ScriptedAgent::~ScriptedAgent() {
  stop();
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) if (fd >= 0) ::close(fd);
}

void ScriptedAgent::on(const Request& prototype, Step step) {
  std::lock_guard lk(mu_);
  before_.steps[prototype.value.index()].push_back(std::move(step));
}

void ScriptedAgent::after_shutdown(const Request& prototype, Step step) {
  std::lock_guard lk(mu_);
  after_.steps[prototype.value.index()].push_back(std::move(step));
}

std::vector<ScriptedAgent::Request> ScriptedAgent::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<std::chrono::steady_clock::time_point> ScriptedAgent::received_at() const {
  std::lock_guard lk(mu_);
  return received_at_;
}

std::size_t ScriptedAgent::count(const Request& prototype) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : received_) n += r.value.index() == prototype.value.index() ? 1 : 0;
  return n;
}

void ScriptedAgent::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  const char b = 'x';
  (void)::write(wake_[1], &b, 1);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ScriptedAgent::stale_socket(const fs::path& root) {
  const int fd = bound_socket(vurn_core::control_socket_path(root));
  ::close(fd);
}

ScriptedAgent::Step ScriptedAgent::next_step(const Request& request) {
  std::lock_guard lk(mu_);
  received_.push_back(request);
  received_at_.push_back(std::chrono::steady_clock::now());
  const std::size_t kind = request.value.index();
  auto take = [&](Table& table) -> std::optional<Step> {
    auto it = table.steps.find(kind);
    if (it == table.steps.end() || it->second.empty()) return std::nullopt;
    Step s = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return s;
  };
  std::optional<Step> step;
  if (shut_down_) step = take(after_);
  if (!step) step = take(before_);
  if (std::holds_alternative<Request::Shutdown>(request.value)) shut_down_ = true;
  if (step) return *step;
  if (std::holds_alternative<Request::Status>(request.value)) {
    return answer(Reply{vurn_core::daemon::status::initial_status_snapshot(vurn_core::facts::kDefaultServePort)});
  }
  return answer(Reply::ok());
}

std::optional<std::size_t> ScriptedAgent::peek_line(int fd, std::string& line) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return std::nullopt;
    if (p[1].revents != 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) return std::nullopt;
    line.assign(buf, static_cast<std::size_t>(n));
    const auto nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl);
      return nl + 1;
    }
    if (static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
    // Only part of the line is there: wait for the rest without taking what came.
    pollfd more{fd, POLLIN | POLLRDHUP, 0};
    (void)::poll(&more, 1, 5);
  }
}

void ScriptedAgent::handle(int fd) {
  std::string line;
  auto length = peek_line(fd, line);
  if (!length) {
    ::close(fd);
    return;
  }
  auto request = ipc::read_request(line);
  const Step step = request ? next_step(*request) : answer(Reply::err(request.error().text()));
  if (step.act == Act::Reset) {
    ::close(fd);  // the request is still unread: the peer's read fails with ECONNRESET
    return;
  }
  char sink[65536];
  std::size_t left = *length;
  while (left > 0) {
    const ssize_t n = ::recv(fd, sink, std::min(left, sizeof sink), 0);
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
  }
  switch (step.act) {
    case Act::Leave: {
      // Gone before the caller sees the connection end: its next call finds no socket, rather than
      // a listener about to close under a connection it just queued.
      std::error_code ec;
      fs::remove(path_, ec);
      ::close(listen_fd_);
      listen_fd_ = -1;
      ::close(fd);
      return;
    }
    case Act::Silent: {
      std::lock_guard lk(mu_);
      held_.push_back(fd);
      return;
    }
    case Act::EndEarly: {
      const std::string text = ipc::reply_text(step.reply);
      write_all(fd, std::string_view(text).substr(0, text.size() / 2));
      break;
    }
    default:
      write_all(fd, ipc::reply_line(step.reply));
      break;
  }
  ::close(fd);
}

void ScriptedAgent::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;
    if (listen_fd_ < 0) {
      // Gone after a shutdown: only the wake-up can end the wait now.
      pollfd w{wake_[0], POLLIN, 0};
      (void)::poll(&w, 1, -1);
      break;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
  std::lock_guard lk(mu_);
  for (int fd : held_) ::close(fd);
  held_.clear();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

}  // namespace vurn_test
