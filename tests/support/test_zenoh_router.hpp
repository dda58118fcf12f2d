#pragma once

// A Zenoh 1.x router for tests, on 127.0.0.1: it accepts client sessions over TCP or TLS, says it
// is a router, checks user-password proofs against its own dictionary, routes puts and deletes
// between its clients by their subscribers' key expressions (never back to the sender) as it got
// them (timestamp, encoding and attachment kept; key expression ids of the sender resolved, in
// pushes and in subscriptions), sends keep-alives and can misbehave on request. One thread per
// connection, real time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/zenoh/codec.hpp"
#include "tests/support/http_test_ca.hpp"

namespace vurn_test {

class TestZenohRouter {
 public:
  enum class Misbehaviour {
    None,
    SilentAfterAccept,          // takes the connection and never says anything
    CloseMidFrame,              // after the handshake: half a batch, then the connection closes
    OversizedFrame,             // after the handshake: a batch larger than the negotiated size
    UnknownExtensions,          // optional extensions nobody knows on every message it sends
    UnknownMandatoryExtension,  // a mandatory unknown extension on the InitAck
    WrongVersion,               // answers with protocol version 0x08
    MuteAfterOpen,              // after the handshake: no keep-alives and no routing
    RepeatFrames,               // every batch it routes goes out twice with the same number
    SilentAuthAck,              // accepts a login without saying so in the OpenAck
    BestEffortFragments,        // what it routes in fragments goes on the best-effort channel
  };

  struct Options {
    std::optional<TestCa> tls;                   // serve TLS with this authority's server certificate
    std::map<std::string, std::string> users;    // user-password dictionary; empty: no authentication
    Misbehaviour misbehave = Misbehaviour::None;
    std::uint16_t batch_size = 65535;            // the largest batch it accepts
    std::chrono::milliseconds keep_alive{500};
    bool say_router = true;                      // false: it says it is a peer
  };

  explicit TestZenohRouter(Options options);
  ~TestZenohRouter();

  // "tcp/127.0.0.1:PORT" or "tls/127.0.0.1:PORT" (with `host` instead of the address when given).
  std::string locator(const std::string& host = "127.0.0.1") const;
  std::uint16_t port() const { return port_; }

  // Closes the listener and every connection.
  void stop();

  std::size_t sessions_opened() const { return opened_.load(); }
  std::size_t keep_alives_received() const { return keep_alives_.load(); }
  // Every put received, in order.
  struct Put {
    std::string key;
    std::string payload;
  };
  std::vector<Put> puts() const;
  // The key expressions of the subscribers declared to it (ids resolved).
  std::vector<std::string> subscriptions() const;

  struct Conn;

 private:
  void accept_loop();
  void serve(std::shared_ptr<Conn> c);
  bool handshake(Conn& c);
  // Sends `push` (its key resolved, without a scope) to every other client that subscribed to it.
  void route(const Conn& from, const vurn_core::transport::zenoh::codec::Push& push);

  Options opts_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> keep_alives_{0};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<Put> puts_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vurn_test
