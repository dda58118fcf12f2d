#pragma once

// One try of a request at one placement: the request is prepared for the destination, sent, and
// for a cloud provider with a usable backup raced against two guards (no reply head within 30 s
// for a streamed request; a destination that stops accepting connections, found by a TCP probe
// 3 s after the send with 2 s to connect). The answer is sorted into answered, refused (the
// request itself was at fault) or failed.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>

#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/routing/placement.hpp"
#include "core/routing/tracker.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/held_reply.hpp"
#include "core/serve/peers.hpp"
#include "core/serve/upstream.hpp"

namespace vurn_core::serve {

struct ServeContext;

inline constexpr std::size_t kErrorBodyLimit = 65536;
inline constexpr runtime::Duration kAnswerLimit = std::chrono::seconds(30);
inline constexpr runtime::Duration kProbeDelay = std::chrono::seconds(3);
inline constexpr runtime::Duration kProbeConnectLimit = std::chrono::seconds(2);

struct AttemptOutcome {
  enum class Kind : std::uint8_t { Answered, Refused, Failed };
  Kind kind = Kind::Failed;
  http::ClientResponse response;      // answered
  std::optional<HeldReply> reply;     // refused; failed with an HTTP status
  FailureClass failure = FailureClass::Outage;
  bool counts_against_destination = false;
  bool internet_unavailable = false;
  std::optional<PeerTrouble> peer_trouble;
  runtime::Instant started{};
  runtime::WallTime started_wall{};
  // What the request side decided for the request as sent.
  UpstreamDecision decision;
};

// Whether a later placement can be tried now: not held off, and for the local engine no engine
// problem, for a peer a device credential.
bool destination_is_usable(const ServeContext& ctx, const routing::Placement& placement,
                           const ForwardedRequest& request);

// The host and port of a base address ("https://h" gives 443).
std::optional<std::pair<std::string, std::uint16_t>> provider_probe_target(std::string_view base_url);

// The outcome goes into `outcome` rather than the coroutine's result: a result is kept in the
// coroutine's frame, which would then be too large for Asio's recycling of frames.
boost::asio::awaitable<void> attempt_destination(ServeContext& ctx, const ForwardedRequest& request,
                                                 const routing::Placement& placement,
                                                 std::span<const routing::Placement> rest,
                                                 routing::RequestTracker* tracker, AttemptOutcome& outcome);

}  // namespace vurn_core::serve
