#include "core/serve/replies.hpp"

#include "core/http/server.hpp"
#include "core/json/write.hpp"

namespace vurn_core::serve {

std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "error";
  }
}

std::string_view openai_error_type(int status) noexcept {
  if (status == 503) return "unavailable";
  if (status >= 400 && status <= 499) return "invalid_request_error";
  return "server_error";
}

std::string_view anthropic_error_kind(int status) noexcept {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503:
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

json::Value openai_error_value(int status, std::string_view message) {
  json::Value out;
  json::Writer w(out);
  w.begin_object().key("error").begin_object().member("message", message).member("type", openai_error_type(status));
  w.end_object().end_object();
  return out;
}

json::Value anthropic_error_type(int status, std::string_view message) {
  json::Value out;
  json::Writer w(out);
  w.begin_object().member("type", "error").key("error").begin_object().member("type", anthropic_error_kind(status));
  w.member("message", message).end_object().end_object();
  return out;
}

std::string anthropic_error_body(int status, std::string_view message) {
  return json::write_compact(anthropic_error_type(status, message));
}

std::string anthropic_error_reply(int status) {
  std::string_view text;
  switch (status) {
    case 403: text = "no allowed destination for this request"; break;
    case 502: text = "the model did not answer"; break;
    case 503: text = "no model on this device can serve this request"; break;
    default: text = reason_phrase(status);
  }
  return anthropic_error_body(status, text);
}

namespace {
Reply json_error(int status, std::string body, const CorsContext& cors) {
  Reply r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  add_cors_headers(cors, r.headers);
  return r;
}
}  // namespace

Reply error_body(bool anthropic, int status, std::string_view message, const CorsContext& cors) {
  return json_error(status,
                    anthropic ? anthropic_error_body(status, message)
                              : json::write_compact(openai_error_value(status, message)),
                    cors);
}

Reply error_reply(bool anthropic, int status, std::string_view message, const CorsContext& cors) {
  return json_error(status,
                    anthropic ? anthropic_error_reply(status) : json::write_compact(openai_error_value(status, message)),
                    cors);
}

Reply json_reply(std::string body, const CorsContext& cors) { return json_error(200, std::move(body), cors); }

boost::asio::awaitable<void> write_reply(http::ServerResponse& response, Reply reply) {
  response.set_status(reply.status);
  for (auto& h : reply.headers) response.headers().add(h.name, h.value);
  (void)co_await response.write_all(std::move(reply.body));
}

}  // namespace vurn_core::serve
