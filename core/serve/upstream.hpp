#pragma once

// Upstream request preparation: the HTTP request one attempt sends to its destination. The local
// engine (the model-swapping proxy on 127.0.0.1) gets the engine key; another device gets this
// device's credential; a cloud provider gets its own key. The client's own Authorization is
// never passed on. Bodies that nothing changes travel as the bytes the client sent.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/policy/providers.hpp"
#include "core/routing/placement.hpp"
#include "core/serve/decision.hpp"

namespace vurn_core::serve {

struct EngineFacts;
struct ServeContext;

// The request as forwarding sees it.
// One empty body shared by every request made without one.
std::shared_ptr<const std::string> no_body();

// The method, path and content type are views of the client's request, which outlives its
// forwarding.
struct ForwardedRequest {
  std::string_view method = "POST";
  std::string_view path;
  ApiRoute route;  // what the path names, as the request came in
  std::optional<std::string_view> content_type;
  std::optional<std::string> authorization;  // kept for the record only: never sent upstream
  std::optional<std::string> user_agent;
  http::Headers anthropic_headers;  // "anthropic-version", then "anthropic-beta"
  std::optional<std::string> membership_credential;
  std::shared_ptr<const std::string> body = no_body();
  std::optional<json::Value> json;
};

struct UpstreamRequest {
  http::ClientRequest request;
  http::Client* client = nullptr;
  // Why the request cannot be sent (a header value that HTTP cannot carry); sending it fails.
  std::optional<std::string> invalid;
  // What the request side decided, for the reply side to carry out.
  UpstreamDecision decision;
};

// The local engine's port for a placement's port: the live backend port of the engine's endpoint
// when the placement names the configured one (`EngineFacts::configured_port`).
std::uint16_t local_engine_port(const EngineFacts& engine, std::uint16_t placement_port);

std::uint64_t count_text_chars(const json::Value* value);
std::uint64_t count_prompt_chars(const json::Value& body);

// The request one attempt sends to `placement`, with the decision the reply side follows.
// `executor`: the calling task's, whose worker's clients carry the request.
UpstreamRequest prepare_upstream_request(const ServeContext& ctx, const ForwardedRequest& request,
                                         const json::Value* json, const routing::Placement& placement,
                                         const boost::asio::any_io_executor* executor = nullptr);

}  // namespace vurn_core::serve
