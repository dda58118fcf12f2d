#include "core/facts/port_holder.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace vurn_core::facts {

namespace {

constexpr std::uint32_t kTcpListen = 10;  // the kernel's TCP_LISTEN state

// An address whose listener takes connections to 127.0.0.1 or ::1 at its port.
bool reached_from_loopback(std::uint8_t family, const std::uint32_t (&a)[4]) {
  if (family == AF_INET) return a[0] == 0 || a[0] == htonl(INADDR_LOOPBACK);
  if (family != AF_INET6) return false;
  if (a[0] != 0 || a[1] != 0) return false;
  if (a[2] == 0) return a[3] == 0 || a[3] == htonl(1);
  return a[2] == htonl(0xffff) && (a[3] == 0 || a[3] == htonl(INADDR_LOOPBACK));
}

// Appends the listeners at `port` of one address family, asked on the socket diagnostics socket
// `fd`; false when the kernel's table can't be read. A dump read to its end leaves the socket
// ready for the next.
bool dump_listeners(int fd, int family, std::uint16_t port, std::vector<PortListener>& out, bool any_address) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = static_cast<std::uint8_t>(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = 1u << kTcpListen;
  ask.req.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof ask);
  alignas(nlmsghdr) std::array<std::uint8_t, 16384> buffer;
  while (ok) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      ok = false;
      break;
    }
    const auto done = read_listener_dump({buffer.data(), static_cast<std::size_t>(got)}, port, out, any_address);
    if (!done) ok = false;
    if (!done || *done) break;
  }
  return ok;
}

}  // namespace

bool can_bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

std::optional<bool> read_listener_dump(std::span<const std::uint8_t> reply, std::uint16_t port,
                                       std::vector<PortListener>& out, bool any_address) {
  std::size_t at = 0;
  while (reply.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr head;
    std::memcpy(&head, reply.data() + at, sizeof head);
    if (head.nlmsg_len < sizeof head || head.nlmsg_len > reply.size() - at) return std::nullopt;
    if (head.nlmsg_type == NLMSG_DONE) return true;
    if (head.nlmsg_type == NLMSG_ERROR) return std::nullopt;
    if (head.nlmsg_type == SOCK_DIAG_BY_FAMILY && head.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg m;
      std::memcpy(&m, reply.data() + at + NLMSG_HDRLEN, sizeof m);
      if (m.idiag_state == kTcpListen && ntohs(m.id.idiag_sport) == port &&
          (any_address || reached_from_loopback(m.idiag_family, m.id.idiag_src)))
        out.push_back(
            PortListener{m.idiag_uid, m.idiag_inode,
                         m.idiag_family == AF_INET6 && m.id.idiag_src[2] == 0 && m.id.idiag_src[3] != 0});
    }
    at += std::min<std::size_t>(NLMSG_ALIGN(head.nlmsg_len), reply.size() - at);
  }
  return at == reply.size() ? std::optional<bool>(false) : std::nullopt;
}

std::vector<std::uint64_t> own_socket_inodes() {
  std::vector<std::uint64_t> inodes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  const int dir_fd = ::dirfd(dir);
  std::array<char, 64> link{};
  while (const dirent* e = ::readdir(dir)) {
    const ssize_t n = ::readlinkat(dir_fd, e->d_name, link.data(), link.size() - 1);
    if (n <= 0) continue;
    const std::string_view text(link.data(), static_cast<std::size_t>(n));
    constexpr std::string_view kSocket = "socket:[";
    if (!text.starts_with(kSocket) || !text.ends_with(']')) continue;
    std::uint64_t inode = 0;
    bool digits = text.size() > kSocket.size() + 1;
    for (char c : text.substr(kSocket.size(), text.size() - kSocket.size() - 1)) {
      if (c < '0' || c > '9') digits = false;
      inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) inodes.push_back(inode);
  }
  ::closedir(dir);
  return inodes;
}

bool PortHolders::by_another_account() const {
  return unknown_ || std::any_of(listeners_.begin(), listeners_.end(),
                                 [&](const PortListener& l) { return l.uid != own_uid_; });
}

bool PortHolders::by_another_program() const {
  if (by_another_account()) return true;
  if (listeners_.empty()) return false;
  const auto own = own_socket_inodes();
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const PortListener& l) {
    return std::find(own.begin(), own.end(), l.inode) == own.end();
  });
}

PortHolders PortHolders::reached_from_ipv4() const {
  std::vector<PortListener> kept;
  for (const auto& l : listeners_)
    if (!l.ipv6_loopback) kept.push_back(l);
  return PortHolders(std::move(kept), own_uid_, unknown_);
}

std::optional<std::uint32_t> PortHolders::other_uid() const {
  for (const auto& l : listeners_)
    if (l.uid != own_uid_) return l.uid;
  return std::nullopt;
}

namespace {

// The listeners at `port` (on an address loopback reaches, unless `any_address`); none when the
// table can't be read.
std::optional<std::vector<PortListener>> listeners_at(std::uint16_t port, bool any_address) {
  std::vector<PortListener> listeners;
  // One socket for both families' dumps, asked one after the other.
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  const bool read = fd >= 0 && dump_listeners(fd, AF_INET, port, listeners, any_address) &&
                    dump_listeners(fd, AF_INET6, port, listeners, any_address);
  if (fd >= 0) ::close(fd);
  if (!read) return std::nullopt;
  return listeners;
}

}  // namespace

PortHolders loopback_port_holders(std::uint16_t port) {
  const std::uint32_t uid = ::geteuid();
  if (auto listeners = listeners_at(port, false)) return PortHolders(std::move(*listeners), uid);
  // No table to read (a system without socket diagnostics): a port that can't be bound has a
  // holder that can't be named, and is treated as another account's.
  return PortHolders({}, uid, !can_bind_loopback(port));
}

bool own_account_listener(int fd, std::uint16_t port) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const auto listeners = listeners_at(port, true);
  const std::uint32_t uid = ::geteuid();
  return listeners && std::any_of(listeners->begin(), listeners->end(),
                                  [&](const PortListener& l) { return l.inode == st.st_ino && l.uid == uid; });
}

bool far_end_of_own_account(int socket) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return true;
    return !loopback_port_holders(ntohs(a.sin_port)).reached_from_ipv4().by_another_account();
  }
  if (peer.ss_family != AF_INET6) return true;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
  if (!IN6_IS_ADDR_LOOPBACK(&a.sin6_addr) && !IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) return true;
  return !loopback_port_holders(ntohs(a.sin6_port)).by_another_account();
}

}  // namespace vurn_core::facts
