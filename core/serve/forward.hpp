#pragma once

// Forwarding: walks a request's placements in order, at most twice (200 ms apart), skipping those
// that cannot serve it now, attempting the others, keeping the breaker, the tracker and the
// request log up to date, and answers the client with the first destination's reply or one reply
// that explains why none answered.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/http/server.hpp"
#include "core/routing/placement.hpp"
#include "core/routing/tracker.hpp"
#include "core/serve/attempts.hpp"
#include "core/serve/context.hpp"
#include "core/serve/replies.hpp"

namespace vurn_core::serve {

// The failure words of logs, analytics and the request tracker.
namespace reason {
inline constexpr std::string_view kRequestInvalid = "request_invalid";
inline constexpr std::string_view kInternetUnavailable = "internet_unavailable";
inline constexpr std::string_view kPeerOffline = "peer_offline";
inline constexpr std::string_view kConnectivityFailure = "connectivity_failure";
inline constexpr std::string_view kCredentialsRejected = "credentials_rejected";
inline constexpr std::string_view kModelUnavailable = "model_unavailable";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kDestinationUnavailable = "destination_unavailable";
inline constexpr std::string_view kVurnUnavailable = "vurn_unavailable";
inline constexpr std::string_view kNoEligibleDestination = "no_eligible_destination";
}  // namespace reason

// The failure word of a failed attempt.
std::string_view failure_reason(const AttemptOutcome& outcome);

// The replies kept for skipped destinations.
HeldReply stored_response_refusal_reply();
HeldReply context_overflow_reply(std::string_view body, std::uint32_t context);
HeldReply engine_unavailable_reply(std::string_view problem);

// Spaces, tabs, line feeds, form feeds and carriage returns removed, the body carries base64
// data, "input_audio" or "type":"image".
bool body_carries_media(std::string_view body);
// The body bytes other than ASCII white space.
std::uint64_t non_blank_bytes(std::string_view body);
// A Responses request that continues a stored response, to a provider that does not keep them.
bool continues_stored_response(std::string_view path, const json::Value* body, const routing::Placement& placement);

// The client's reply for a held reply, in its dialect.
Reply unservable_request_reply(const HeldReply& held, const CorsContext& cors, bool anthropic);

struct ForwardInputs {
  CorsContext cors;
  bool stats = false;  // the request is counted (logged as it arrives and ends)
  std::shared_ptr<routing::RequestTracker> tracker;
  std::shared_ptr<const ServingState> state;
  int retry_allowance = 1;
};

// Tries the placements in turn until one answers, and gives the client's reply, which the caller
// awaits once this has returned: the answer's relay, the refusal or the reply that none answered.
// By then the forwarded request, the placements and the attempts' state are gone, and a reply held
// open for long holds only its own state.
boost::asio::awaitable<boost::asio::awaitable<void>> forward_request(http::ServerRequest& request,
                                                                     http::ServerResponse& response,
                                                                     ServeContext& ctx, ForwardedRequest forwarded,
                                                                     std::vector<routing::Placement> placements,
                                                                     ForwardInputs inputs);

}  // namespace vurn_core::serve
