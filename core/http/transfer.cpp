#include "core/http/transfer.hpp"

#include "core/foundation/word_bytes.hpp"

#include <arpa/inet.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>

#ifndef VURN_VERSION
#define VURN_VERSION "0"
#endif

namespace vurn_core::http {

// ---- URLs ----

namespace detail {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The bytes of a token of RFC 9110 (a method or a header name), looked up in a table: every
// request's method and header names are checked.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[c] = false;
  return t;
}();

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Whether a header value holds a CR, LF or NUL, which would end the field early. Every value of
// every request is looked at: eight bytes at a time, a word holding one of the three when the
// word with that byte taken out of each of its bytes has a zero byte.
bool breaks_field(std::string_view v) {
  auto breaks = [](std::uint64_t w) {
    return (bytes_equal(w, '\0') | bytes_equal(w, '\r') | bytes_equal(w, '\n')) != 0;
  };
  const std::size_t n = v.size();
  if (n < 8) {
    for (char c : v) {
      if (c == '\r' || c == '\n' || c == '\0') return true;
    }
    return false;
  }
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    if (breaks(load_word(v.data() + i))) return true;
  }
  // The last bytes, in a word that may overlap the one before.
  return breaks(load_word(v.data() + n - 8));
}

}  // namespace

std::optional<UrlView> split_url(std::string_view url) {
  // One pass over the authority and one over the rest: every request's URL is split.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  UrlView u;
  u.scheme = url.substr(0, scheme_end);
  for (char c : u.scheme) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  const std::size_t auth_start = scheme_end + 3;
  // The authority ends at the first '/', '?' or '#'. Its userinfo ends at its last '@'; the port
  // follows the last ':' that is not inside an IPv6 address's brackets.
  std::size_t auth_end = url.size();
  std::size_t at = std::string_view::npos;
  std::size_t colon = std::string_view::npos;
  std::size_t bracket = std::string_view::npos;
  for (std::size_t i = auth_start; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '/' || c == '?' || c == '#') {
      auth_end = i;
      break;
    }
    if (c == '@') at = i;
    else if (c == ':') colon = i;
    else if (c == ']') bracket = i;
  }
  u.origin = url.substr(0, auth_end);
  std::size_t host_start = auth_start;
  if (at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = url.substr(auth_start, at - auth_start);
    host_start = at + 1;
  }
  if (colon != std::string_view::npos && colon >= host_start && (bracket == std::string_view::npos || colon > bracket)) {
    u.host = url.substr(host_start, colon - host_start);
    u.port = url.substr(colon + 1, auth_end - colon - 1);
  } else {
    u.host = url.substr(host_start, auth_end - host_start);
  }
  split_url_rest(u, url.substr(auth_end));
  return u;
}

void split_url_rest(UrlView& u, std::string_view rest) {
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  u.path = rest;
}

bool scheme_is(const UrlView& u, std::string_view scheme) { return iequals(u.scheme, scheme); }

bool is_localhost_name(std::string_view host_text) {
  std::string host(host_text);
  for (auto& c : host) c = lower(c);
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

bool host_is_loopback(std::string_view host_text) {
  if (host_text == "127.0.0.1" || host_text == "localhost") return true;  // the usual two, without a parse
  if (is_localhost_name(host_text)) return true;
  std::string host(host_text);
  for (auto& c : host) c = lower(c);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto inner = host.substr(1, host.size() - 2);
    auto pct = inner.find('%');
    if (pct != std::string::npos) inner.resize(pct);
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

std::vector<std::string> url_secrets(std::string_view url) {
  std::vector<std::string> out;
  auto u = split_url(url);
  if (!u) return out;
  if (u->has_userinfo) {
    const auto colon = u->userinfo.find(':');
    out.emplace_back(u->userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.emplace_back(u->userinfo.substr(colon + 1));
  }
  if (u->has_query) out.emplace_back(u->query);
  if (u->has_fragment) out.emplace_back(u->fragment);
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

std::string os_error_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

ErrorKind kind_of_errno(int e) {
  switch (e) {
    case ECONNREFUSED: return ErrorKind::connection_refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EADDRNOTAVAIL: return ErrorKind::host_unreachable;
    case ETIMEDOUT: return ErrorKind::timed_out;
    default: return ErrorKind::other;
  }
}

std::optional<std::string> bad_request_head(const ClientRequest& req) {
  if (!req.method.empty() && !is_token(req.method)) return "the method is not a token";
  for (const auto& h : req.headers) {
    if (!is_token(h.name)) return "a header name is not a token";
    if (breaks_field(h.value)) return "the value of " + h.name + " holds a line break";
  }
  return std::nullopt;
}

}  // namespace detail

// ---- transfers and their time limits ----

namespace detail {

Transfer::Transfer(std::shared_ptr<Core> c, std::string u) : core(std::move(c)), url(std::move(u)) {}

Transfer::~Transfer() = default;

ClientError Transfer::make_error(ErrorKind kind, std::vector<std::string> causes, int os_error) const {
  ClientError e;
  e.kind = kind;
  e.message = head_done ? "error reading a response body from url (" + redact_url(url) + ")"
                        : "error sending request for url (" + redact_url(url) + ")";
  const auto secrets = url_secrets(url);
  for (auto& c : causes) {
    for (const auto& s : secrets) {
      for (auto pos = c.find(s); pos != std::string::npos; pos = c.find(s, pos + 3)) c.replace(pos, s.size(), "***");
    }
    e.causes.push_back(std::move(c));
  }
  e.os_error = os_error;
  return e;
}

void Transfer::set_head_done() {
  std::lock_guard lk(mu);
  head_done = true;
  wake_locked();
}

void Transfer::mark_done(std::optional<ClientError> err) {
  std::lock_guard lk(mu);
  if (done) return;
  done = true;
  if (err && !error) error = std::move(err);
  finished.store(true, std::memory_order_release);
  wake_locked();
}

void Transfer::start_limits(const ClientRequest& req) {
  const ClientOptions& o = core->opts;
  read_ahead = std::max<std::size_t>(o.read_ahead, 1);
  connect_timeout = req.connect_timeout.value_or(o.connect_timeout);
  head_timeout = req.head_timeout.value_or(o.head_timeout);
  idle_timeout = req.idle_timeout.value_or(o.idle_timeout);
  total_timeout = req.total_timeout.value_or(o.total_timeout);
  start = last_activity = core->clock().now();
  if (connect_timeout.count() > 0 || head_timeout.count() > 0 || idle_timeout.count() > 0 ||
      total_timeout.count() > 0) {
    core->watch(*this);
  }
}

void Transfer::end_limits() {
  if (limited) core->unwatch(*this);
}

void Transfer::note_activity(runtime::Instant at) { last_activity = at; }

void Transfer::note_resumed(runtime::Instant at) {
  last_activity = at;
  if (limited) core->note_limit(*this);  // the idle limit runs again, maybe before the watch looks
}

namespace {

enum class LimitKind { total, connect, head, idle };

struct Limit {
  runtime::Instant due;
  LimitKind kind;
};

// The first limit of the transfer to pass, as it stands now: the idle limit does not run while
// the reader holds the body back, the connect limit only until the connection stands, the head
// limit only until the head came.
std::optional<Limit> next_limit(const Transfer& t) {
  std::optional<Limit> first;
  auto consider = [&](runtime::Instant due, LimitKind kind) {
    if (!first || due < first->due) first = Limit{due, kind};
  };
  if (t.total_timeout.count() > 0) consider(t.start + t.total_timeout, LimitKind::total);
  if (t.connect_timeout.count() > 0 && !t.connected) consider(t.start + t.connect_timeout, LimitKind::connect);
  if (t.head_timeout.count() > 0 && !t.head_done) consider(t.start + t.head_timeout, LimitKind::head);
  if (t.idle_timeout.count() > 0 && !t.recv_paused) consider(t.last_activity + t.idle_timeout, LimitKind::idle);
  return first;
}

std::string limit_text(const Transfer& t, LimitKind kind) {
  switch (kind) {
    case LimitKind::total:
      return "operation timed out: the call took longer than " + std::to_string(t.total_timeout.count()) + " ms";
    case LimitKind::connect:
      return "operation timed out: no connection within " + std::to_string(t.connect_timeout.count()) + " ms";
    case LimitKind::head:
      return "operation timed out: no reply head within " + std::to_string(t.head_timeout.count()) + " ms";
    case LimitKind::idle: break;
  }
  return "operation timed out: no data for " + std::to_string(t.idle_timeout.count()) + " ms";
}

}  // namespace

Core::Core(asio::any_io_executor strand_ex, ClientOptions o, runtime::Clock& clock)
    : strand(std::move(strand_ex)),
      opts(std::move(o)),
      user_agent(opts.user_agent.empty() ? std::string("tessaryn/") + VURN_VERSION : opts.user_agent),
      alarm_(std::make_shared<runtime::Alarm>(clock)) {}

Core::~Core() { alarm_->stop(); }

void Core::watch(Transfer& t) {
  if (t.limited) return;
  t.limited = true;
  t.limited_prev = nullptr;
  t.limited_next = limited_;
  if (limited_ != nullptr) limited_->limited_prev = &t;
  limited_ = &t;
  note_limit(t);
}

void Core::note_limit(const Transfer& t) {
  auto limit = next_limit(t);
  if (!limit) return;
  if (!alarm_due_ || limit->due < *alarm_due_) {
    alarm_due_ = limit->due;
    alarm_->set_earlier(limit->due);
  }
  if (!watching_) {
    watching_ = true;
    asio::co_spawn(strand, watch_limits(weak_from_this(), alarm_), asio::detached);
  }
}

void Core::unwatch(Transfer& t) {
  if (!t.limited) return;
  t.limited = false;
  if (t.limited_prev != nullptr) {
    t.limited_prev->limited_next = t.limited_next;
  } else {
    limited_ = t.limited_next;
  }
  if (t.limited_next != nullptr) t.limited_next->limited_prev = t.limited_prev;
  t.limited_prev = t.limited_next = nullptr;
  // Nothing of this client waits on the clock any more.
  if (limited_ == nullptr) set_alarm(std::nullopt);
}

void Core::set_alarm(std::optional<runtime::Instant> due) {
  if (alarm_due_ == due) return;
  alarm_due_ = due;
  alarm_->set(due);
}

std::optional<runtime::Instant> Core::check_limits() {
  const runtime::Instant now = clock().now();
  std::optional<runtime::Instant> earliest;
  std::vector<std::pair<std::shared_ptr<Transfer>, LimitKind>> passed;
  for (Transfer* t = limited_; t != nullptr; t = t->limited_next) {
    auto limit = next_limit(*t);
    if (!limit) continue;
    if (limit->due <= now) {
      passed.emplace_back(t->shared_from_this(), limit->kind);
    } else if (!earliest || limit->due < *earliest) {
      earliest = limit->due;
    }
  }
  for (auto& [t, kind] : passed) t->abort(t->make_error(ErrorKind::timed_out, {limit_text(*t, kind)}));
  return earliest;
}

asio::awaitable<void> watch_limits(std::weak_ptr<Core> core, std::shared_ptr<runtime::Alarm> alarm) {
  for (;;) {
    {
      auto c = core.lock();
      if (!c || alarm->stopped()) co_return;
      c->set_alarm(c->check_limits());
    }
    // Holds no core while it waits: the core's end stops the alarm.
    runtime::AlarmArm due(*alarm);
    co_await runtime::select(due);
  }
}

}  // namespace detail

}  // namespace vurn_core::http
