#pragma once

// The serving proxy's router: for every request a connection reads it applies the access checks
// (browser Origin, the Host a page on this computer used, the device credential of another
// device), then answers by method and path: CORS preflights, the model lists and health routes
// itself, the six inference routes through the inference handler, everything else with 404.
// Every refusal is a reply; the connection stays usable.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/http/server.hpp"
#include "core/serve/context.hpp"
#include "core/serve/replies.hpp"

namespace vurn_core::serve {

inline constexpr std::string_view kCredentialHeader = "x-tavro-device-credential";

// The id of a GET "/v1/models/<id>" path: what follows its first 11 bytes.
std::string_view model_id_from_path(std::string_view path) noexcept;

// The 204 reply to an OPTIONS request.
Reply cors_preflight_reply(const http::HeaderView& headers, const CorsContext& cors);

boost::asio::awaitable<void> handle_proxy_request(http::ServerRequest& request, http::ServerResponse& response,
                                                  ServeContext& ctx);

}  // namespace vurn_core::serve
