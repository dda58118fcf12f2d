#pragma once

// The inference handler: places a request through the routing policy, narrows its destinations
// by who asks and what the path needs, and only then reads the body (within the request limit
// and the body budget) and hands everything to forwarding. Every refusal is a reply.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/http/server.hpp"
#include "core/routing/tracker.hpp"
#include "core/serve/context.hpp"
#include "core/serve/decision.hpp"

namespace vurn_core::serve {

// What the router hands over.
struct InferenceRequest {
  std::string_view path;  // the client's request's own
  ApiRoute route;         // what the path names
  bool from_other_host = false;
  CorsContext cors;
  std::shared_ptr<const ServingState> state;
  std::optional<std::string> membership_credential;  // this device's own, for peers
  bool stats = false;
  std::shared_ptr<routing::RequestTracker> tracker;
};

boost::asio::awaitable<void> handle_inference_request(http::ServerRequest& request, http::ServerResponse& response,
                                                      ServeContext& ctx, InferenceRequest in);

}  // namespace vurn_core::serve
