#include "core/http/client.hpp"

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/http/transfer.hpp"
#include "core/runtime/executors.hpp"

#ifndef VURN_VERSION
#define VURN_VERSION "0"
#endif

namespace vurn_core::http {

namespace asio = boost::asio;
using detail::ms;
using detail::Transfer;

std::string_view to_string(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::name_not_resolved: return "name not resolved";
    case ErrorKind::connection_refused: return "connection refused";
    case ErrorKind::host_unreachable: return "host unreachable";
    case ErrorKind::timed_out: return "timed out";
    case ErrorKind::tls: return "tls failure";
    case ErrorKind::body_too_large: return "body too large";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::other: return "other";
  }
  return "other";
}

std::string ClientError::text() const {
  std::string out = message;
  for (const auto& c : causes) {
    if (c.empty() || out.find(c) != std::string::npos) continue;
    if (!out.empty()) out += ": ";
    out += c;
  }
  return out;
}

// ---- URLs and proxies ----

namespace detail {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A token of RFC 9110: a method or a header name.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

}  // namespace

std::optional<UrlView> split_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  UrlView u;
  u.scheme = url.substr(0, scheme_end);
  for (char c : u.scheme) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  const std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  u.origin = url.substr(0, auth_end);
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  // The port follows the last ':' that is not inside an IPv6 address's brackets.
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  std::string_view rest = url.substr(auth_end);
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
  return u;
}

bool scheme_is(const UrlView& u, std::string_view scheme) { return iequals(u.scheme, scheme); }

bool host_is_loopback(std::string_view host_text) {
  std::string host(host_text);
  for (auto& c : host) c = lower(c);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  if (host.size() > 10 && host.ends_with(".localhost")) return true;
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
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "the value of " + h.name + " holds a line break";
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  auto u = detail::split_url(url);
  return u && detail::host_is_loopback(u->host);
}

std::optional<std::string> environment_proxy_for(std::string_view url) {
  auto u = detail::split_url(url);
  if (!u || detail::host_is_loopback(u->host)) return std::nullopt;
  const char* v = nullptr;
  if (detail::scheme_is(*u, "https")) {
    v = env_nonempty("https_proxy");
    if (!v) v = env_nonempty("HTTPS_PROXY");
  } else if (detail::scheme_is(*u, "http")) {
    v = env_nonempty("http_proxy");
    // The upper-case spelling can be set by a web server for a CGI program; trust it only
    // outside CGI.
    if (!v && !std::getenv("REQUEST_METHOD")) v = env_nonempty("HTTP_PROXY");
  }
  if (!v) v = env_nonempty("all_proxy");
  if (!v) v = env_nonempty("ALL_PROXY");
  if (!v) return std::nullopt;
  return std::string(v);
}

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

Core::Core(asio::any_io_executor strand_ex, ClientOptions o)
    : strand(std::move(strand_ex)),
      opts(std::move(o)),
      user_agent(opts.user_agent.empty() ? std::string("tessaryn/") + VURN_VERSION : opts.user_agent),
      alarm_(std::make_shared<runtime::Alarm>(opts.clock ? *opts.clock : runtime::Clock::system())) {}

Core::~Core() { alarm_->stop(); }

void Core::watch(Transfer& t) {
  if (t.limited) return;
  t.limited = true;
  limited_.insert(&t);
  note_limit(t);
}

void Core::note_limit(const Transfer& t) {
  auto limit = next_limit(t);
  if (!limit) return;
  alarm_->set_earlier(limit->due);
  if (!watching_) {
    watching_ = true;
    asio::co_spawn(strand, watch_limits(weak_from_this(), alarm_), asio::detached);
  }
}

void Core::unwatch(Transfer& t) {
  if (!t.limited) return;
  t.limited = false;
  limited_.erase(&t);
  // Nothing of this client waits on the clock any more.
  if (limited_.empty()) alarm_->set(std::nullopt);
}

std::optional<runtime::Instant> Core::check_limits() {
  const runtime::Instant now = clock().now();
  std::optional<runtime::Instant> earliest;
  std::vector<std::pair<std::shared_ptr<Transfer>, LimitKind>> passed;
  for (Transfer* t : limited_) {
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
      alarm->set(c->check_limits());
    }
    // Holds no core while it waits: the core's end stops the alarm.
    runtime::AlarmArm due(*alarm);
    co_await runtime::select(due);
  }
}

}  // namespace detail

// ---- the client ----

struct Client::Engine {
  std::shared_ptr<detail::Core> core;
  std::shared_ptr<detail::Transport> curl;   // made on the first request it carries
  std::shared_ptr<detail::Transport> plain;  // the same

  // Whether the client's own connections carry this request: plain http:// that no
  // environment proxy applies to.
  bool goes_plain(const ClientRequest& req) const;
  asio::awaitable<Result<ClientResponse, ClientError>> start(ClientRequest req);
  asio::awaitable<Result<ClientResponse, ClientError>> start_plain(ClientRequest req);
};

bool Client::Engine::goes_plain(const ClientRequest& req) const {
  if (core->opts.plain_http != PlainHttp::pooled) return false;
  auto u = detail::split_url(req.url);
  if (!u || !detail::scheme_is(*u, "http")) return false;
  return !core->opts.proxies_from_env || detail::host_is_loopback(u->host) || !environment_proxy_for(req.url);
}

asio::awaitable<Result<ClientResponse, ClientError>> Client::Engine::start(ClientRequest req) {
  if (auto bad = detail::bad_request_head(req)) {
    ClientError e;
    e.message = "error sending request for url (" + redact_url(req.url) + ")";
    e.causes = {"invalid request: " + *bad};
    co_return fail(std::move(e));
  }
  if (goes_plain(req)) co_return co_await start_plain(std::move(req));
  if (!curl) curl = detail::new_curl_transport(core);
  co_return co_await curl->send(std::move(req));
}

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// RFC 3986's merging of a reference with the URL it was found at, for the forms a Location field
// takes: an absolute URL, "//authority/path", "/path", "?query" or a relative path.
std::string resolve_location(std::string_view base, std::string_view ref) {
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (detail::split_url(ref)) return std::string(ref);
  auto b = detail::split_url(base);
  if (!b) return std::string(ref);
  if (ref.starts_with("//")) return std::string(b->scheme) + ":" + std::string(ref);
  std::string out(b->origin);
  if (ref.starts_with('/')) return out + std::string(ref);
  std::string_view path = b->path.empty() ? std::string_view("/") : b->path;
  if (ref.starts_with('?') || ref.empty()) return out + std::string(path) + std::string(ref);
  return out + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(ref);
}

}  // namespace

asio::awaitable<Result<ClientResponse, ClientError>> Client::Engine::start_plain(ClientRequest req) {
  if (!plain) plain = detail::new_plain_transport(core);
  if (!req.follow_redirects) co_return co_await plain->send(std::move(req));
  // Redirects are followed here, so that one to an https:// address or through a proxy goes to
  // curl: with its method and body kept for 307 and 308, as GET without a body for 303 and for
  // a POST's 301 and 302 (as curl does), without the caller's credentials to another origin.
  for (;;) {
    ClientRequest next = req;  // what a redirect sends again
    auto sent = co_await plain->send(std::move(req));
    if (!sent) co_return sent;
    auto location = sent->headers().get("location");
    if (!is_redirect(sent->status()) || !location) co_return sent;
    const int status = sent->status();
    if (next.body_stream && (status == 307 || status == 308)) co_return sent;  // cannot be sent again
    if (next.max_redirects == 0) {
      ClientError e;
      e.message = "error sending request for url (" + redact_url(next.url) + ")";
      e.causes = {"too many redirects"};
      co_return fail(std::move(e));
    }
    std::string target = resolve_location(next.url, *location);
    (void)co_await sent->read_prefix(64 * 1024);  // its body, so that the connection is kept
    if (status == 303 || ((status == 301 || status == 302) && next.method == "POST")) {
      if (next.method != "HEAD") next.method = "GET";
      next.body.reset();
      next.shared_body.reset();
      next.body_stream = nullptr;
      next.headers.erase("content-length");
      next.headers.erase("content-type");
    }
    auto from = detail::split_url(next.url);
    auto to = detail::split_url(target);
    if (!from || !to || !iequals(from->origin, to->origin)) {
      next.headers.erase("authorization");
      next.headers.erase("cookie");
    }
    next.url = std::move(target);
    if (next.max_redirects > 0) --next.max_redirects;
    if (!goes_plain(next)) {
      if (!curl) curl = detail::new_curl_transport(core);
      co_return co_await curl->send(std::move(next));
    }
    req = std::move(next);
  }
}

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : options_(std::move(options)), engine_(std::make_shared<Engine>()) {
  engine_->core = std::make_shared<detail::Core>(runtime::serial_executor(executor), options_);
}

Client::~Client() = default;

asio::awaitable<Result<ClientResponse, ClientError>> Client::send(ClientRequest request) {
  auto eng = engine_;
  // A caller on the client's own worker starts the transfer where it is.
  if (co_await asio::this_coro::executor == eng->core->strand) co_return co_await eng->start(std::move(request));
  co_return co_await asio::co_spawn(eng->core->strand, eng->start(std::move(request)), asio::use_awaitable);
}

// ---- response ----

namespace {

ClientError cancelled_error() {
  ClientError e;
  e.kind = ErrorKind::cancelled;
  e.message = "cancelled";
  return e;
}

}  // namespace

ClientResponse::ClientResponse(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
ClientResponse::ClientResponse(ClientResponse&& o) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&& o) noexcept {
  if (this != &o) {
    cancel();
    t_ = std::move(o.t_);
  }
  return *this;
}
ClientResponse::~ClientResponse() { cancel(); }

void ClientResponse::cancel() {
  if (!t_) return;
  auto t = std::move(t_);
  {
    // An ended transfer has let go of its connection already: nothing to cancel.
    std::lock_guard lk(t->mu);
    if (t->done) return;
  }
  auto strand = t->core->strand;
  // Queued on the client's worker.
  asio::post(strand, [t = std::move(t)] { t->abort(t->make_error(ErrorKind::cancelled, {"cancelled"})); });
}

int ClientResponse::status() const { return t_ ? t_->status : 0; }
const Headers& ClientResponse::headers() const {
  static const Headers empty;
  return t_ ? t_->headers : empty;
}

asio::awaitable<Result<std::optional<std::string>, ClientError>> ClientResponse::next_chunk() {
  ChunkArm chunk(*this);
  co_await runtime::select(chunk);
  co_return std::move(*chunk.value);
}

ChunkArm::ChunkArm(ClientResponse& response) : t_(response.t_) {}
ChunkArm::~ChunkArm() = default;

bool ChunkArm::poll() {
  value.reset();
  if (!t_) {
    value.emplace(fail(cancelled_error()));
    return true;
  }
  bool resume = false;
  {
    std::lock_guard lk(t_->mu);
    if (!t_->buffered.empty()) {
      std::string out;
      out.swap(t_->buffered);
      value.emplace(std::optional<std::string>(std::move(out)));
      resume = t_->recv_paused && !t_->resume_asked;
      t_->resume_asked = t_->resume_asked || resume;
    } else if (t_->done) {
      if (t_->error) {
        value.emplace(fail(*t_->error));
      } else {
        value.emplace(std::optional<std::string>());
      }
    } else {
      return false;
    }
  }
  if (resume) asio::post(t_->core->strand, [t = t_] { t->resume(); });
  return true;
}

void ChunkArm::subscribe(runtime::detail::Waiter& w) {
  if (t_) t_->subscribe(link_, w);
}

void ChunkArm::unsubscribe() {
  if (t_) t_->unsubscribe(link_);
}

asio::awaitable<Result<std::string, ClientError>> ClientResponse::read_all(std::size_t limit) {
  std::string out;
  for (;;) {
    auto r = co_await next_chunk();
    if (!r) co_return fail(std::move(r).error());
    if (!*r) co_return out;
    if (out.size() + (*r)->size() > limit) {
      auto t = t_;
      cancel();
      auto e = t->make_error(ErrorKind::body_too_large,
                             {"the reply body is larger than " + std::to_string(limit) + " bytes"});
      co_return fail(std::move(e));
    }
    if (out.empty()) {
      out = std::move(**r);  // the first piece is taken as it is: a whole reply often comes in one
    } else {
      out += **r;
    }
  }
}

asio::awaitable<Result<std::string, ClientError>> ClientResponse::read_prefix(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    auto r = co_await next_chunk();
    if (!r) co_return fail(std::move(r).error());
    if (!*r) break;
    out += **r;
  }
  if (out.size() > n) out.resize(n);
  cancel();
  co_return out;
}

}  // namespace vurn_core::http
