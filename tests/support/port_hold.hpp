#pragma once

// Ports for the tests: a TCP listener on 127.0.0.1 held while it lives (another program that uses
// a port), a port where nothing answers, and runs of ports to name to a program before it starts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

namespace vurn_test {

class PortHold {
 public:
  // `want` 0: a port the system picks. held() is false when the port could not be bound.
  explicit PortHold(std::uint16_t want = 0) : PortHold(want, true) {}
  ~PortHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  bool held() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // The listening socket, for a test that plays a peer on a raw connection.
  int fd() const { return fd_; }

 protected:
  PortHold(std::uint16_t want, bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && ::listen(fd_, 1) != 0) || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port of the system's choosing, bound but not listening while it lives: every
// connection to it is refused, and no other listener can take it meanwhile. For an address where
// nothing answers (a router that is down, a peer that is off, a store that refuses).
class ClosedPort : public PortHold {
 public:
  ClosedPort() : PortHold(0, false) {}
};

// A random first port of `n` ports in a row that all lie outside the system's ephemeral range.
// Outgoing connections take their local ports from that range, and each one closed leaves its
// port in TIME-WAIT for a minute, where no listener can bind it; ports outside it change hands
// only when a program binds them by number. 0 when there is no room.
inline std::uint16_t port_run_outside_ephemeral(std::uint16_t n) {
  std::uint32_t low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // The runs [first, last] that can start below the range and above it (privileged ports excluded).
  struct Span {
    std::uint32_t first, last;
  };
  std::vector<Span> spans;
  if (low > 1024u + n) spans.push_back({1024, low - n});
  if (high + n < 65536) spans.push_back({high + 1, 65536u - n});
  if (spans.empty()) return 0;
  std::uint64_t total = 0;
  for (const auto& s : spans) total += s.last - s.first + 1;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t pick = std::uniform_int_distribution<std::uint64_t>(0, total - 1)(rng);
  for (const auto& s : spans) {
    if (pick <= s.last - s.first) return static_cast<std::uint16_t>(s.first + pick);
    pick -= s.last - s.first + 1;
  }
  return 0;
}

// A run of `n` ports outside the ephemeral range that could all be bound a moment ago; 0 when
// none was found. For the ports a program is told before it starts (a child's settings, a port
// named in a config); a test's own listeners bind port 0 and read back the port they got.
inline std::uint16_t free_port_run(std::uint16_t n) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint16_t base = port_run_outside_ephemeral(n);
    if (base == 0) return 0;
    bool all = true;
    for (std::uint16_t i = 0; i < n && all; ++i) all = PortHold(static_cast<std::uint16_t>(base + i)).held();
    if (all) return base;
  }
  return 0;
}

// The ports in a row a test's model servers are given from their base port (each model's server
// takes the next free one).
inline constexpr std::uint16_t kModelServerPorts = 8;

}  // namespace vurn_test
