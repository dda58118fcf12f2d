#pragma once

// The serving proxy's own replies: whole replies with a status, headers and a body, and the error
// bodies in the two shapes clients expect, the OpenAI one ({"error":{"message","type"}}) and the
// Anthropic one ({"type":"error","error":{"type","message"}}). Every reply built here carries the
// CORS headers of its request.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/http/headers.hpp"
#include "core/json/value.hpp"
#include "core/serve/admission.hpp"

namespace vurn_core::http {
class ServerResponse;
}

namespace vurn_core::serve {

struct Reply {
  int status = 200;
  http::Headers headers;
  std::string body;
};

// The standard reason phrase of a status, or "error".
std::string_view reason_phrase(int status) noexcept;

// "unavailable" for 503, "invalid_request_error" for 400-499, else "server_error".
std::string_view openai_error_type(int status) noexcept;
// 400 invalid_request_error, 401 authentication_error, 403 permission_error, 404 not_found_error,
// 413 request_too_large, 429 rate_limit_error, 503 and 529 overloaded_error, else api_error.
std::string_view anthropic_error_kind(int status) noexcept;

json::Value openai_error_value(int status, std::string_view message);
// {"type":"error","error":{"type":<by status>,"message":<message>}}
json::Value anthropic_error_type(int status, std::string_view message);
std::string anthropic_error_body(int status, std::string_view message);
// The Anthropic body with the fixed text of the status: 403 "no allowed destination for this
// request", 502 "the model did not answer", 503 "no model on this device can serve this request",
// else the reason phrase.
std::string anthropic_error_reply(int status);

// A JSON error reply that keeps `message` in both shapes.
Reply error_body(bool anthropic, int status, std::string_view message, const CorsContext& cors);
// The same, but the Anthropic shape carries the fixed text of the status instead of `message`.
Reply error_reply(bool anthropic, int status, std::string_view message, const CorsContext& cors);
// 200, application/json, the body, CORS.
Reply json_reply(std::string body, const CorsContext& cors);

// Writes a whole reply.
boost::asio::awaitable<void> write_reply(http::ServerResponse& response, Reply reply);

}  // namespace vurn_core::serve
