#include "core/serve/admission.hpp"

#include "core/foundation/host.hpp"
#include "core/foundation/word_bytes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/facts/facts.hpp"
#include "core/http/server.hpp"
#include "core/json/parse.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::serve {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMinBudgetBytes = 256ull * 1024 * 1024;
constexpr std::uint64_t kMaxReservationKiB = 0xFFFFFFFFull;

// `text` is `prefix` alone or followed by one of `next`.
bool is_prefix_then(std::string_view text, std::string_view prefix, std::string_view next) noexcept {
  if (!text.starts_with(prefix)) return false;
  if (text.size() == prefix.size()) return true;
  return next.find(text[prefix.size()]) != std::string_view::npos;
}

std::string_view trim_blank(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_visible_ascii(std::string_view text) noexcept {
  auto visible = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  };
  // The client's header values are looked at for every request: eight bytes at a time, and a
  // word with a byte below 0x20, 0x7F or above byte by byte (a tab is one of those).
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t w = load_word(text.data() + i);
    if ((bytes_high(w) | bytes_below(w, 0x20) | bytes_equal(w, 0x7F)) != 0 &&
        !std::all_of(text.data() + i, text.data() + i + 8, visible)) {
      return false;
    }
  }
  return std::all_of(text.data() + i, text.data() + text.size(), visible);
}

bool is_loopback_origin(std::string_view origin) noexcept {
  return is_prefix_then(origin, "http://localhost", ":/") || is_prefix_then(origin, "http://127.0.0.1", ":/") ||
         is_prefix_then(origin, "http://[::1]", ":");
}

bool origin_allowed(const CorsContext& cors) noexcept {
  if (!cors.origin) return true;
  const std::string& o = *cors.origin;
  if (!is_visible_ascii(o)) return false;
  if (cors.allowed && cors.allowed->contains(o)) return true;
  return is_loopback_origin(o);
}

bool host_is_loopback(const http::HeaderView& headers) {
  auto host = headers.get("host");
  if (!host) return true;
  std::string_view v = *host;
  if (!is_visible_ascii(v)) return false;
  std::string_view part;
  if (v.starts_with('[')) {
    auto close = v.find(']');
    part = close == std::string_view::npos ? v.substr(1) : v.substr(1, close - 1);
  } else {
    part = v.substr(0, v.find(':'));
  }
  if (ascii_iequals(part, "localhost") || part == "127.0.0.1") return true;  // the usual two, without a parse
  // inet_pton needs a terminated string; host parts longer than an address are no address.
  if (part.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, part.data(), part.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

bool has_repeated_host(const http::HeaderView& headers) {
  // Counted in place: this runs for every request.
  int hosts = 0;
  for (const auto& h : headers) {
    if (http::iequals(h.name, "host") && ++hosts > 1) return true;
  }
  return false;
}

std::string_view exposed_route_headers() {
  static const std::string text = [] {
    constexpr std::string_view names[] = {"x-tessaryn-destination", "x-tessaryn-model", "x-tessaryn-name",
                                          "x-tessaryn-step"};
    std::string out;
    for (auto n : names) {
      if (!is_visible_ascii(n)) std::abort();  // ASCII header names
      if (!out.empty()) out += ", ";
      out += n;
    }
    return out;
  }();
  return text;
}

void add_cors_headers(const CorsContext& cors, http::Headers& headers) {
  headers.set("Vary", "Origin");
  if (cors.origin && origin_allowed(cors)) {
    headers.set("Access-Control-Allow-Origin", *cors.origin);
    headers.set("Access-Control-Expose-Headers", std::string(exposed_route_headers()));
  }
}

// ---- Bodies --------------------------------------------------------------------------------------

int body_read_error_status(BodyReadError e) noexcept {
  switch (e) {
    case BodyReadError::TooLarge: return 413;
    case BodyReadError::TimedOut: return 408;
    case BodyReadError::Unreadable: return 400;
    case BodyReadError::Busy: return 503;
  }
  return 400;
}

std::string body_read_error_message(BodyReadError e, std::uint64_t limit_bytes) {
  switch (e) {
    case BodyReadError::TooLarge:
      return "the request is larger than Tessaryn Vurn takes (" + std::to_string(limit_bytes / (1024 * 1024)) +
             " MiB)";
    case BodyReadError::TimedOut: return "the request didn't arrive in time";
    case BodyReadError::Unreadable: return "the request couldn't be read";
    case BodyReadError::Busy: return "Tessaryn Vurn is busy with other requests; try again in a moment";
  }
  return {};
}

std::uint64_t body_budget_kib(std::uint64_t limit_bytes) noexcept {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t four = limit_bytes > max / 4 ? max : limit_bytes * 4;
  return std::max(four, kMinBudgetBytes) / kKiB;
}

std::shared_ptr<runtime::Semaphore> new_request_body_budget(std::uint64_t limit_bytes) {
  const std::uint64_t kib = body_budget_kib(limit_bytes);
  return runtime::Semaphore::create(
      static_cast<std::size_t>(std::min<std::uint64_t>(kib, std::numeric_limits<std::size_t>::max())));
}

std::uint64_t body_share_kib(std::uint64_t bytes) noexcept {
  return std::max<std::uint64_t>(1, bytes / kKiB + (bytes % kKiB != 0 ? 1 : 0));
}

Result<runtime::Permit, BodyReadError> reserve_body_memory(runtime::Semaphore& budget, std::uint64_t bytes) {
  const std::uint64_t kib = body_share_kib(bytes);
  if (kib > kMaxReservationKiB) return fail(BodyReadError::TooLarge);
  auto permit = budget.try_acquire(static_cast<std::size_t>(kib));
  if (!permit) return fail(BodyReadError::Busy);
  return std::move(*permit);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
  if (!is_visible_ascii(value)) return std::nullopt;
  return facts::parse_unsigned(trim_blank(value), std::numeric_limits<std::uint64_t>::max());
}

boost::asio::awaitable<Result<RequestBody, BodyReadError>> read_request_body(
    http::ServerRequest& request, runtime::Semaphore& budget, std::uint64_t limit_bytes, runtime::Clock& clock) {
  std::uint64_t amount = request.body_may_have_data() ? limit_bytes : 0;
  std::optional<std::uint64_t> declared;
  if (auto cl = request.headers().get("content-length")) declared = parse_content_length(*cl);
  if (declared) amount = std::min(amount, *declared);
  auto permit = reserve_body_memory(budget, amount);
  if (!permit) co_return fail(permit.error());
  if (declared && *declared > limit_bytes) co_return fail(BodyReadError::TooLarge);

  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit_bytes, SIZE_MAX));
  Result<std::string, http::BodyError> read = fail(http::BodyError::unreadable);
  if (&clock == &request.clock()) {
    // The server keeps the time limit on the same clock itself, with no task of its own.
    read = co_await request.read_all(limit, kBodyTimeLimit);
  } else {
    const runtime::Instant deadline = clock.now() + kBodyTimeLimit;
    auto timed = co_await runtime::timeout(clock, kBodyTimeLimit, request.read_all(limit));
    // A read cut off by the time limit may still end with its own failure.
    if (!timed || (!*timed && clock.now() >= deadline)) co_return fail(BodyReadError::TimedOut);
    read = std::move(*timed);
  }
  if (!read) {
    switch (read.error()) {
      case http::BodyError::too_large: co_return fail(BodyReadError::TooLarge);
      case http::BodyError::timed_out: co_return fail(BodyReadError::TimedOut);
      case http::BodyError::unreadable: co_return fail(BodyReadError::Unreadable);
    }
  }
  co_return RequestBody{std::move(*read), std::move(*permit)};
}

namespace {

// A value's allowance: free up to `free` bytes, then KiB taken from the budget, 1 MiB or more
// at a time.
class ValueAllowance final : public json::ParseAllowance {
 public:
  ValueAllowance(runtime::Semaphore& budget, std::size_t free, std::vector<runtime::Permit>& taken)
      : budget_(budget), free_(free), taken_(taken) {}

  std::size_t extend(std::size_t used) override {
    used_ = used;
    if (used <= free_ + taken_bytes_) return free_ + taken_bytes_;
    const std::uint64_t short_kib = (used - free_ - taken_bytes_ + kKiB - 1) / kKiB;
    for (const std::uint64_t kib : {std::max<std::uint64_t>(short_kib, kKiB), short_kib}) {
      if (kib > kMaxReservationKiB) break;
      if (auto permit = budget_.try_acquire(static_cast<std::size_t>(kib))) {
        taken_.push_back(std::move(*permit));
        taken_bytes_ += static_cast<std::size_t>(kib * kKiB);
        return free_ + taken_bytes_;
      }
    }
    refused_ = true;
    return 0;
  }
  bool refused() const { return refused_; }
  std::size_t used() const { return used_; }

 private:
  runtime::Semaphore& budget_;
  std::size_t free_;
  std::vector<runtime::Permit>& taken_;
  std::size_t taken_bytes_ = 0;
  std::size_t used_ = 0;
  bool refused_ = false;
};

constexpr std::size_t kValueSlackBytes = 64 * 1024;
// A value this large is many blocks the allocator keeps once they are free; a chat body of plain
// text builds about its own size, so most requests stay below it and pay nothing.
constexpr std::size_t kGiveBackValueBytes = 4 * 1024 * 1024;

}  // namespace

ParsedBody parse_request_body(RequestBody& body, runtime::Semaphore& budget, std::uint64_t limit_bytes,
                              std::uint64_t held_elsewhere_bytes) {
  const std::size_t reserved = body.permit.count() * kKiB;
  ValueAllowance allowance(budget, reserved + kValueSlackBytes, body.value_permits);
  auto parsed = json::parse(body.bytes, allowance);
  body.value_bytes = allowance.used();
  if (parsed) return {std::move(*parsed), std::nullopt};
  // What a value stopped on the way had built is gone already.
  give_back_value_memory(body);
  if (!allowance.refused()) return {};
  body.value_permits.clear();
  // What the request would hold: its body's share, the value beyond what that share covers, and
  // what it holds elsewhere. With nobody else holding any of the budget, a parse stopped for want
  // of it needed more than the whole budget.
  const std::uint64_t needed = reserved + (allowance.used() - std::min(allowance.used(), reserved));
  const std::uint64_t whole = body_budget_kib(limit_bytes) * kKiB;
  const bool never_fits = needed > whole || held_elsewhere_bytes > whole - needed;
  return {std::nullopt, never_fits ? BodyReadError::TooLarge : BodyReadError::Busy};
}

void give_back_value_memory(const RequestBody& body) {
  if (body.value_bytes >= kGiveBackValueBytes) give_back_free_memory();
}

}  // namespace vurn_core::serve
