#pragma once

// The seam between the agent and its peer transport: one session to Brennix's routers. The
// project's own Zenoh client (transport/zenoh/client) implements it; tests use the in-memory
// stand-in of tests/support.

#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/channel.hpp"

namespace vurn_core::transport {

// One publication received by a subscriber: the key it was put on and its payload bytes.
struct Sample {
  std::string key;
  std::string payload;
  bool operator==(const Sample&) const = default;
};

// Samples in arrival order; the stream ends when the session closes or its link is lost.
using SampleReceiver = runtime::Receiver<Sample>;

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  virtual ~Session() = default;

  // Hands one put of `payload` on `key` to the session, with no encoding, timestamp, attachment or
  // priority setting. Success means the session took it, not that anybody received it; a key that
  // is not a valid key expression fails (Zenoh kind) and nothing is sent.
  virtual runtime::Task<Result<void, CoreError>> put(std::string key, std::string payload) = 0;

  // Declares a subscriber on the key expression `key_expr`.
  virtual runtime::Task<Result<SampleReceiver, CoreError>> subscribe(std::string key_expr) = 0;

  // The ids of the routers the session knows now: open links to a remote that said it is a router
  // and whose lease has not run out. Sends nothing.
  virtual std::vector<std::string> routers() const = 0;

  // Says goodbye to the routers and drops the links. Not bounded here: callers put a time limit on
  // it; a session dropped meanwhile drops its sockets. The session is not used afterwards.
  virtual runtime::Task<void> close() = 0;
};

}  // namespace vurn_core::transport
