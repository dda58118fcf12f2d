#pragma once

// The listening sockets one copy of the agent hands to the next when it replaces itself with the
// installed program (an update's restart, a roll-back): kept open across the exec and named in
// the environment variable below, then adopted by the new copy's listeners at the same address
// and port, so that a port the apps are pointed at is never let go between the two copies for
// another account to bind. A server made with a hand-over (ServerOptions::hand_over) adopts from
// it every listener it is asked to hand over (ListenOptions::hand_over) and lists those for the
// next exec.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/server.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::http {

// Names the descriptors handed over, "7,8,12": read once by the new copy at its start.
inline constexpr const char* kHandedListenersVariable = "TESSARYN_LISTEN_FDS";

// The descriptors the variable's text names (3 and above; anything else in it is left out).
std::vector<int> parse_handed_listeners(std::string_view text);
// The variable's text for `fds`.
std::string handed_listeners_text(std::span<const int> fds);

class ListenerHandOver {
 public:
  // Whether a listening socket handed in, at `at`, is this program's own to take on (the agent's:
  // this network namespace's table of listeners lists it under this account).
  using Owned = std::function<bool(int fd, const boost::asio::ip::tcp::endpoint& at)>;

  // Nothing handed in.
  ListenerHandOver() = default;
  // Takes the descriptors handed in: each is marked close-on-exec at once (no program this one
  // starts gets it) and kept when it is a listening TCP socket of IPv4 or IPv6 that `owned` (when
  // given) finds the program's own; any other is closed.
  explicit ListenerHandOver(std::span<const int> fds, Owned owned = {});
  // Closes those no listener adopted.
  ~ListenerHandOver();
  ListenerHandOver(const ListenerHandOver&) = delete;
  ListenerHandOver& operator=(const ListenerHandOver&) = delete;

  // The socket handed in that listens at exactly `at` (looked at again now: still a listening
  // TCP socket there, and the program's own), given up to the caller; none when none was, or port
  // 0 is asked for. With none at exactly `at`, those handed in on every address of its port
  // (0.0.0.0, ::) are closed: they would keep the caller's own bind from working.
  std::optional<int> adopt(const boost::asio::ip::tcp::endpoint& at);
  // Closes those handed in at `port` that no listener adopted (their listener won't come).
  void drop_unadopted(std::uint16_t port);
  // Closes every one handed in that no listener adopted, but those at `port` (whose listener is
  // still to come and closes them itself): at the end of the agent's start.
  void drop_unadopted_but(std::uint16_t port);
  // How many handed in wait to be adopted.
  std::size_t unadopted() const;

  // The descriptor through which the program's next copy says it serves on what it was handed
  // (the keeper's note, see platform/listener_keeper.hpp), kept close-on-exec; -1: none. Taken once.
  void keep_note(int fd);
  int take_note();

  // Lists a server whose listeners asked to be handed over (ServerOptions::hand_over does).
  void enlist(std::weak_ptr<Server::State> server);
  // For an exec now: a duplicate (close-on-exec, which the exec clears) of every listening socket
  // that asked to be handed over, of every server listed, and of those handed in and not adopted
  // yet. The caller owns them.
  std::vector<int> duplicates_for_exec();
  // Before such an exec: every server listed stops accepting at the listeners it hands over,
  // which stay open (what connects once this is done waits in their backlog for the next copy),
  // and winds its open connections down, each answering the request it has begun. Gives how many
  // connections are open.
  boost::asio::awaitable<std::size_t> hold_for_exec();
  // Waits until no connection of a server listed is open, or until `deadline` on `clock`: how many
  // are still open then.
  boost::asio::awaitable<std::size_t> connections_ended(runtime::Clock& clock, runtime::Instant deadline);

 private:
  struct Handed {
    boost::asio::ip::tcp::endpoint at;
    int fd = -1;
  };
  // The servers listed that are still there.
  std::vector<std::shared_ptr<Server::State>> listed() const;

  mutable std::mutex mu_;
  Owned owned_;
  int note_ = -1;
  std::vector<Handed> handed_;
  std::vector<std::weak_ptr<Server::State>> servers_;
};

}  // namespace vurn_core::http
