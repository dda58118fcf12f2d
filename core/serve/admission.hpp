#pragma once

// Request admission: which browser pages may call the serving proxy (the Origin check and the
// CORS headers every reply carries), which Host names it answers on the loopback interface, and
// the memory that request bodies may hold: one budget in KiB, which the serving proxy and the
// Claude gateway share, that every body reserves from before it is read, without waiting.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/result.hpp"
#include "core/http/headers.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_core::http {
class ServerRequest;
}

namespace vurn_core::serve {

// The browser origins allowed besides this computer's own pages, compared byte for byte.
using OriginSet = std::set<std::string, std::less<>>;

// What the CORS operations read from one request.
struct CorsContext {
  std::optional<std::string> origin;  // the first Origin value as received
  std::shared_ptr<const OriginSet> allowed;
};

// Tab and bytes 0x20 to 0x7E only.
bool is_visible_ascii(std::string_view text) noexcept;

// "http://localhost" or "http://127.0.0.1" alone or followed by ":" or "/", or "http://[::1]"
// alone or followed by ":".
bool is_loopback_origin(std::string_view origin) noexcept;
// No Origin; or a visible-ASCII Origin that the allowed set names or that is a loopback origin.
bool origin_allowed(const CorsContext& cors) noexcept;
// No Host, or a Host whose host part is "localhost" (any case), an IPv4 address of 127.0.0.0/8 or
// the IPv6 address ::1. The address is parsed whole, so a name that merely begins like one fails.
bool host_is_loopback(const http::HeaderView& headers);
// More than one Host field line: which of them names the server is anybody's guess, so such a
// request is answered 400 and goes no further (RFC 9112, section 3.2).
bool has_repeated_host(const http::HeaderView& headers);

// The four route report header names joined with ", ".
std::string_view exposed_route_headers();
// "Vary: Origin" always; Access-Control-Allow-Origin (the Origin as received) and
// Access-Control-Expose-Headers when the Origin passes.
void add_cors_headers(const CorsContext& cors, http::Headers& headers);

// ---- Bodies --------------------------------------------------------------------------------------

enum class BodyReadError : std::uint8_t { TooLarge, TimedOut, Unreadable, Busy };

int body_read_error_status(BodyReadError e) noexcept;
// The message for the client; TooLarge names `limit_bytes` in whole MiB.
std::string body_read_error_message(BodyReadError e, std::uint64_t limit_bytes);

// The budget's size in KiB for a request limit: max(4 x limit, 256 MiB) / 1024, saturating.
std::uint64_t body_budget_kib(std::uint64_t limit_bytes) noexcept;
// A budget for the request limit `limit_bytes`.
std::shared_ptr<runtime::Semaphore> new_request_body_budget(std::uint64_t limit_bytes);

// The budget's share of `bytes` of body: ceil(bytes / 1024) KiB, at least 1.
std::uint64_t body_share_kib(std::uint64_t bytes) noexcept;
// body_share_kib(bytes) from `budget` without waiting: TooLarge from 2^32 KiB on, Busy when the
// budget lacks them.
Result<runtime::Permit, BodyReadError> reserve_body_memory(runtime::Semaphore& budget, std::uint64_t bytes);

// A Content-Length value that is visible ASCII and, trimmed, an optional "+" and decimal digits
// that fit 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept;

// A whole request body with its share of the budget, held as long as the body is, and the
// shares its JSON value took beyond it (parse_request_body).
struct RequestBody {
  std::string bytes;
  runtime::Permit permit;
  std::vector<runtime::Permit> value_permits{};
  // What its JSON value had asked of the allocator when it last needed more than the body's own
  // share covers (parse_request_body); 0 for a value no larger than its text.
  std::size_t value_bytes = 0;
};

// The body's JSON value, with what the value takes counted in the budget: the body's own
// reservation, and 64 KiB, cover a value as large as they are; a larger one takes more of the
// budget as it grows, each time at once or not at all, and the parse stops when the budget has
// no more: TooLarge when the request would need more than the whole budget, else Busy. What it
// takes is kept in `body`. None and no refusal: the body is not JSON. `held_elsewhere_bytes` is
// what the same request holds of the budget besides `body` for as long as the body lives (the
// Claude gateway's share of a body it forwards), which the value can never have.
struct ParsedBody {
  std::optional<json::Value> json;
  std::optional<BodyReadError> refused;
};
ParsedBody parse_request_body(RequestBody& body, runtime::Semaphore& budget, std::uint64_t limit_bytes,
                              std::uint64_t held_elsewhere_bytes = 0);

// Once a request whose body's value was large has let the value go, whatever its answer: the
// value's blocks are many and small, and the allocator would keep them, so that a few wide bodies
// leave the agent holding hundreds of MiB it no longer uses. Gives them back to the system.
void give_back_value_memory(const RequestBody& body);

inline constexpr std::chrono::seconds kBodyTimeLimit{120};

// Reserves for the declared length (or the limit), refuses a declared length over the limit,
// then reads the whole body within the limit and 120 s on `clock`.
boost::asio::awaitable<Result<RequestBody, BodyReadError>> read_request_body(
    http::ServerRequest& request, runtime::Semaphore& budget, std::uint64_t limit_bytes, runtime::Clock& clock);

}  // namespace vurn_core::serve
