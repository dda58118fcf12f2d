#include "core/http/hand_over.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <utility>
#include <variant>

#include "core/http/server_internal.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::http {

namespace {

using boost::asio::ip::tcp;

bool int_option(int fd, int name, int want) {
  int value = 0;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, name, &value, &size) == 0 && value == want;
}

// Where `fd` listens, when it is a listening TCP socket of IPv4 or IPv6.
std::optional<tcp::endpoint> listening_at(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  if (!int_option(fd, SO_TYPE, SOCK_STREAM) || !int_option(fd, SO_PROTOCOL, IPPROTO_TCP) ||
      !int_option(fd, SO_ACCEPTCONN, 1))
    return std::nullopt;
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  if (address.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return tcp::endpoint(boost::asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy_n(v6.sin6_addr.s6_addr, bytes.size(), bytes.begin());
    return tcp::endpoint(boost::asio::ip::address_v6(bytes, v6.sin6_scope_id), ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace

std::vector<int> parse_handed_listeners(std::string_view text) {
  std::vector<int> fds;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    int fd = -1;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), fd);
    if (ec == std::errc() && end == item.data() + item.size() && fd > STDERR_FILENO &&
        std::find(fds.begin(), fds.end(), fd) == fds.end())
      fds.push_back(fd);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return fds;
}

std::string handed_listeners_text(std::span<const int> fds) {
  std::string text;
  for (const int fd : fds) {
    if (!text.empty()) text += ',';
    text += std::to_string(fd);
  }
  return text;
}

ListenerHandOver::ListenerHandOver(std::span<const int> fds, Owned owned) : owned_(std::move(owned)) {
  for (const int fd : fds) {
    if (fd <= STDERR_FILENO) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // nothing open there
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    const auto at = listening_at(fd);
    if (at && (!owned_ || owned_(fd, *at))) {
      handed_.push_back(Handed{*at, fd});
    } else {
      ::close(fd);  // not what was handed over: nothing of ours
    }
  }
}

ListenerHandOver::~ListenerHandOver() {
  for (const auto& h : handed_) ::close(h.fd);
  if (note_ >= 0) ::close(note_);
}

void ListenerHandOver::keep_note(int fd) {
  if (fd <= STDERR_FILENO) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  std::lock_guard lk(mu_);
  if (note_ >= 0) ::close(note_);
  note_ = fd;
}

int ListenerHandOver::take_note() {
  std::lock_guard lk(mu_);
  return std::exchange(note_, -1);
}

std::optional<int> ListenerHandOver::adopt(const tcp::endpoint& at) {
  if (at.port() == 0) return std::nullopt;
  std::lock_guard lk(mu_);
  for (auto it = handed_.begin(); it != handed_.end(); ++it) {
    if (it->at != at) continue;
    const int fd = it->fd;
    handed_.erase(it);
    // Looked at again as it is adopted: it must still listen there, and still be the program's own.
    if (listening_at(fd) == at && (!owned_ || owned_(fd, at))) return fd;
    ::close(fd);
    return std::nullopt;
  }
  // None is there for it: one on every address of the port would take the caller's bind.
  std::erase_if(handed_, [&at](const Handed& h) {
    if (h.at.port() != at.port() || !h.at.address().is_unspecified()) return false;
    ::close(h.fd);
    return true;
  });
  return std::nullopt;
}

void ListenerHandOver::drop_unadopted(std::uint16_t port) {
  std::lock_guard lk(mu_);
  std::erase_if(handed_, [port](const Handed& h) {
    if (h.at.port() != port) return false;
    ::close(h.fd);
    return true;
  });
}

void ListenerHandOver::drop_unadopted_but(std::uint16_t port) {
  std::lock_guard lk(mu_);
  std::erase_if(handed_, [port](const Handed& h) {
    if (h.at.port() == port) return false;
    ::close(h.fd);
    return true;
  });
}

std::size_t ListenerHandOver::unadopted() const {
  std::lock_guard lk(mu_);
  return handed_.size();
}

void ListenerHandOver::enlist(std::weak_ptr<Server::State> server) {
  std::lock_guard lk(mu_);
  std::erase_if(servers_, [](const std::weak_ptr<Server::State>& s) { return s.expired(); });
  servers_.push_back(std::move(server));
}

std::vector<int> ListenerHandOver::duplicates_for_exec() {
  std::vector<int> out;
  auto duplicate = [&out](int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy >= 0) out.push_back(copy);
  };
  std::lock_guard lk(mu_);
  for (const auto& weak : servers_) {
    const auto server = weak.lock();
    if (!server) continue;
    // Under the server's lock a listener it holds is open: it is closed only after it left the list.
    std::lock_guard held(server->mu);
    for (const auto& l : server->listening) {
      if (l.handed_over) duplicate(l.acceptor->native_handle());
    }
  }
  for (const auto& h : handed_) duplicate(h.fd);
  return out;
}

boost::asio::awaitable<std::size_t> ListenerHandOver::hold_for_exec() {
  std::size_t open = 0;
  for (const auto& server : listed()) {
    for (auto& acc : server->hold_for_hand_over()) {
      // The accept waiting now ends on the listener's own executor, where its loop runs (and then
      // sees the flag): once that is done, a connection made waits in the backlog.
      auto [done_tx, done_rx] = runtime::oneshot<std::monostate>();
      boost::asio::post(acc->get_executor(), [acc, done = std::move(done_tx)]() mutable {
        boost::system::error_code ignored;
        acc->cancel(ignored);
        done.send(std::monostate{});
      });
      (void)co_await done_rx.recv();
    }
    open += server->open_connections();
  }
  co_return open;
}

boost::asio::awaitable<std::size_t> ListenerHandOver::connections_ended(runtime::Clock& clock,
                                                                        runtime::Instant deadline) {
  for (const auto& server : listed()) {
    for (;;) {
      // Armed before the look, so that a connection ending in between is not missed.
      runtime::NotifiedArm ended(server->connection_ended);
      if (server->open_connections() == 0) break;
      runtime::SleepArm late(clock, deadline);
      if (co_await runtime::select(ended, late) == 1) {
        std::size_t open = 0;
        for (const auto& s : listed()) open += s->open_connections();
        co_return open;
      }
    }
  }
  co_return 0;
}

std::vector<std::shared_ptr<Server::State>> ListenerHandOver::listed() const {
  std::vector<std::shared_ptr<Server::State>> out;
  std::lock_guard lk(mu_);
  for (const auto& weak : servers_) {
    if (auto server = weak.lock()) out.push_back(std::move(server));
  }
  return out;
}

}  // namespace vurn_core::http
