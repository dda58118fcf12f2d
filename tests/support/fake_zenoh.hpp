#pragma once

// The in-memory stand-in for the agent's Zenoh session: sessions opened from one FakeZenoh share
// a network that records every put and delivers it to the other sessions' subscribers whose key
// expression matches. Tests turn its router off, make puts fail or hang, and hang the close.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/transport/session.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_test {

class FakeZenoh {
 public:
  struct Put {
    std::string key;
    std::string payload;
    bool operator==(const Put&) const = default;
  };

  FakeZenoh();
  ~FakeZenoh();

  // A session on this network, or the failure set by fail_opens.
  vurn_core::transport::zenoh::SessionOpener opener();
  std::unique_ptr<vurn_core::transport::Session> connect();

  // Every put any session made, in order.
  std::vector<Put> puts() const;
  // The configurations sessions were opened with.
  std::vector<vurn_core::transport::zenoh::config::Config> opened() const;
  std::size_t closes() const;
  // Close calls made so far, also those that hang.
  std::size_t closes_begun() const;
  // Whether the session opened `nth` (from 1, in the order of opened()) has a live subscription
  // that a put on `key` reaches. Lets a test publish only once a new session listens.
  bool subscribed(std::size_t nth, const std::string& key) const;

  // Delivers a put from outside (as Brennix would) to every matching subscriber.
  void publish(const std::string& key, const std::string& payload);

  // Whether the sessions know a router (true at first).
  void set_router_up(bool up);
  // Opens fail with the Zenoh kind and `text` (none: they succeed again).
  void fail_opens(std::optional<std::string> text);
  // Puts fail with the Zenoh kind and `text` (none: they succeed again).
  void fail_puts(std::optional<std::string> text);
  // Subscriptions fail with the Zenoh kind and `text` (none: they succeed again).
  void fail_subscribes(std::optional<std::string> text);
  // Subscriptions end as soon as they are made (their receiver sees the end of the stream).
  void end_subscriptions(bool end);
  // Puts and closes never finish (until the waiting task is cancelled).
  void hang_puts(bool hang);
  void hang_close(bool hang);
  // Puts that hang now, waiting to be cancelled.
  std::size_t hung_puts() const;
  // What those puts put, in the order they began.
  std::vector<Put> hanging_puts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vurn_test
