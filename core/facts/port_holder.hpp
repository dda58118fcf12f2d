#pragma once

// Who holds a loopback TCP port: nobody, this program, another program of this account, or another
// account. Read from the kernel's table of listening sockets (each one's owner and inode), never
// judged by a test bind, which fails as well for a socket of this program that is still closing.
// The agent asks it before it sends a request or the engine key to a port (only its own account's
// listener gets them), and before it calls a port it wants "held by another program".

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vurn_core::facts {

// A TCP socket listening at the port asked about, on an address that loopback connections reach
// (127.0.0.1, ::1, 0.0.0.0, ::, or 127.0.0.1 and 0.0.0.0 as IPv6 writes them).
struct PortListener {
  std::uint32_t uid = 0;       // the account that owns the socket
  std::uint64_t inode = 0;     // the socket's inode: /proc/<pid>/fd names it "socket:[inode]"
  bool ipv6_loopback = false;  // on ::1 alone, which no connection to 127.0.0.1 reaches
  bool operator==(const PortListener&) const = default;
};

// The listeners of one port at the moment it was looked at.
class PortHolders {
 public:
  PortHolders() = default;
  // `unknown`: the table could not be read and a test bind on 127.0.0.1 failed, so some holder
  // that can't be named has the port.
  PortHolders(std::vector<PortListener> listeners, std::uint32_t own_uid, bool unknown = false)
      : listeners_(std::move(listeners)), own_uid_(own_uid), unknown_(unknown) {}

  // Nothing listens there.
  bool free() const { return listeners_.empty() && !unknown_; }
  // A listener of another account (or one that can't be named): it must get no request of ours.
  bool by_another_account() const;
  // A listener that is no socket of this program (another account's, or another program's of
  // this account); a socket of this program that is still closing holds nothing here.
  bool by_another_program() const;
  // The other account's uid, when one holds the port.
  std::optional<std::uint32_t> other_uid() const;
  const std::vector<PortListener>& listeners() const { return listeners_; }
  // The listeners a connection to 127.0.0.1 may reach (those on ::1 alone left out).
  PortHolders reached_from_ipv4() const;

 private:
  std::vector<PortListener> listeners_;
  std::uint32_t own_uid_ = 0;
  bool unknown_ = false;
};

// Whether a TCP listener can be bound on 127.0.0.1:port (it is closed again at once): a bind fails
// as well for a socket of this program still closing, so this tells nothing of who holds a port.
bool can_bind_loopback(std::uint16_t port);

// Who listens on `port` now, as this program's effective uid sees it.
PortHolders loopback_port_holders(std::uint16_t port);

// How a part of the agent looks up who listens on a port: loopback_port_holders, or a test's
// stand-in that answers for it.
using PortHoldersLookup = std::function<PortHolders(std::uint16_t port)>;

// One reply of the kernel's socket diagnostics (netlink messages as received) to a dump of the
// TCP listeners at `port`: the listeners it lists on addresses loopback reaches (on any address
// with `any_address`) are appended to `out`. Answers whether the dump is finished, or none when
// the reply is an error or malformed.
std::optional<bool> read_listener_dump(std::span<const std::uint8_t> reply, std::uint16_t port,
                                       std::vector<PortListener>& out, bool any_address = false);

// Whether `fd` is a socket that this computer's table of listeners, as this program's network
// namespace has it, lists at `port` (on any address) under this program's account: a listener of
// another namespace, or one another account made, is not.
bool own_account_listener(int fd, std::uint16_t port);

// The inodes of this program's open sockets.
std::vector<std::uint64_t> own_socket_inodes();

// Whether the far end of a connected socket may be sent this program's requests: a listener of
// this account, or no loopback address at all (only loopback listeners are looked at). The local
// engine's clients ask it of each new connection before anything is written on it.
bool far_end_of_own_account(int socket);

}  // namespace vurn_core::facts
