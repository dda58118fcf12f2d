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

namespace {

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// `scheme_proxy` when there is one, else the proxy for every scheme (all_proxy, ALL_PROXY).
std::optional<std::string> or_all_proxy(const char* scheme_proxy) {
  const char* v = scheme_proxy;
  if (!v) v = env_nonempty("all_proxy");
  if (!v) v = env_nonempty("ALL_PROXY");
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// ---- URLs and proxies ----

bool is_authenticated_base(std::string_view url) {
  auto u = detail::split_url(url);
  if (!u) return false;
  if (detail::scheme_is(*u, "https")) return true;
  return detail::scheme_is(*u, "http") && detail::host_is_loopback(u->host);
}

std::optional<std::string> environment_https_proxy() {
  const char* v = env_nonempty("https_proxy");
  if (!v) v = env_nonempty("HTTPS_PROXY");
  return or_all_proxy(v);
}

std::optional<std::string> environment_proxy_for(std::string_view url) {
  auto u = detail::split_url(url);
  if (!u || detail::host_is_loopback(u->host)) return std::nullopt;
  if (detail::scheme_is(*u, "https")) return environment_https_proxy();
  const char* v = nullptr;
  if (detail::scheme_is(*u, "http")) {
    v = env_nonempty("http_proxy");
    // The upper-case spelling can be set by a web server for a CGI program; trust it only
    // outside CGI.
    if (!v && !std::getenv("REQUEST_METHOD")) v = env_nonempty("HTTP_PROXY");
  }
  return or_all_proxy(v);
}

// ---- the client ----

struct Client::Engine {
  std::shared_ptr<detail::Core> core;
  std::shared_ptr<detail::Transport> curl;
  std::shared_ptr<detail::Transport> plain;

  // Whether the client's own connections carry this request: plain http:// that no
  // environment proxy applies to.
  bool goes_plain(const ClientRequest& req) const;
  // On the core's worker: begins the transfer and gives what waits for its head (no coroutine
  // frame of its own). Taken by reference: a request passed by value from a coroutine is a
  // temporary that clang keeps in the coroutine's frame to its end, which makes the frame too large
  // for Asio's recycling of frames.
  asio::awaitable<Result<ClientResponse, ClientError>> start(ClientRequest&& req);
  // The transfer begun on the core's worker, for a caller on another executor.
  static asio::awaitable<Result<ClientResponse, ClientError>> start_elsewhere(const std::shared_ptr<Engine>& eng,
                                                                              ClientRequest&& req);
  // The same as a coroutine, for a caller on another executor.
  static asio::awaitable<Result<ClientResponse, ClientError>> start_there(std::shared_ptr<Engine> eng,
                                                                           ClientRequest req);
  asio::awaitable<Result<ClientResponse, ClientError>> follow_redirects(ClientRequest req);
};

namespace {

// "http://127.0.0.1:PORT" and nothing else before the path: the local engines' address, which no
// environment proxy applies to, told without splitting the URL (a userinfo would need the split:
// "http://127.0.0.1:1@example.com/" is example.com).
bool is_plain_loopback_origin(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return false;
  std::size_t i = kPrefix.size();
  while (i < url.size() && url[i] >= '0' && url[i] <= '9') ++i;
  return i == url.size() || url[i] == '/' || url[i] == '?' || url[i] == '#';
}

}  // namespace

bool Client::Engine::goes_plain(const ClientRequest& req) const {
  if (core->opts.plain_http != PlainHttp::pooled) return false;
  if (is_plain_loopback_origin(req.url)) return true;
  auto u = detail::split_url(req.url);
  if (!u || !detail::scheme_is(*u, "http")) return false;
  return !core->opts.proxies_from_env || detail::host_is_loopback(u->host) || !environment_proxy_for(req.url);
}

asio::awaitable<Result<ClientResponse, ClientError>> Client::Engine::start(ClientRequest&& req) {
  if (auto bad = detail::bad_request_head(req)) {
    ClientError e;
    e.message = "error sending request for url (" + redact_url(req.url) + ")";
    e.causes = {"invalid request: " + *bad};
    return detail::failed(std::move(e));
  }
  if (!goes_plain(req)) return curl->send(std::move(req));
  if (req.follow_redirects) return follow_redirects(std::move(req));
  return plain->send(std::move(req));
}

asio::awaitable<Result<ClientResponse, ClientError>> Client::Engine::start_there(std::shared_ptr<Engine> eng,
                                                                                 ClientRequest req) {
  co_return co_await eng->start(std::move(req));
}

asio::awaitable<Result<ClientResponse, ClientError>> Client::Engine::start_elsewhere(
    const std::shared_ptr<Engine>& eng, ClientRequest&& req) {
  return asio::co_spawn(eng->core->strand, start_there(eng, std::move(req)), asio::use_awaitable);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

asio::awaitable<Result<ClientResponse, ClientError>> Client::Engine::follow_redirects(ClientRequest req) {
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
    if (!goes_plain(next)) co_return co_await curl->send(std::move(next));
    req = std::move(next);
  }
}

Client::Client(asio::any_io_executor executor, runtime::Clock& clock, ClientOptions options)
    : options_(std::move(options)), engine_(std::make_shared<Engine>()) {
  engine_->core = std::make_shared<detail::Core>(runtime::serial_executor(executor), options_, clock);
  engine_->curl = detail::new_curl_transport(engine_->core);
  engine_->plain = detail::new_plain_transport(engine_->core);
}

Client::~Client() = default;

asio::awaitable<Result<ClientResponse, ClientError>> Client::send(ClientRequest request) {
  auto eng = engine_;
  // A caller on the client's own worker starts the transfer where it is.
  if (co_await asio::this_coro::executor == eng->core->strand) co_return co_await eng->start(std::move(request));
  co_return co_await Engine::start_elsewhere(eng, std::move(request));
}

// ---- response ----

namespace detail {

asio::awaitable<Result<ClientResponse, ClientError>> await_head(std::shared_ptr<Transfer> t) {
  // Cancel the transfer when this coroutine ends without handing it over.
  struct Guard {
    std::shared_ptr<Transfer> t;
    bool armed = true;
    ~Guard() {
      if (armed) t->abort(t->make_error(ErrorKind::cancelled, {"cancelled"}));
    }
  } guard{t};
  // A cancelled wait unwinds from here; the guard then cancels the transfer. What ended it is
  // taken under the lock the condition is looked at under.
  std::optional<ClientError> err;
  auto head_or_end = [&t, &err] {
    if (t->head_done) return true;
    if (!t->done) return false;
    err = t->error ? *t->error : t->make_error(ErrorKind::other, {"no reply"});
    return true;
  };
  co_await t->wait(head_or_end);
  guard.armed = false;
  if (err) co_return fail(std::move(*err));
  co_return ClientResponse(std::move(t));
}

asio::awaitable<Result<ClientResponse, ClientError>> failed(ClientError e) { co_return fail(std::move(e)); }

}  // namespace detail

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
  // An ended transfer has let go of its connection already: nothing to cancel.
  if (t->finished.load(std::memory_order_acquire)) return;
  auto strand = t->core->strand;
  // Queued on the client's worker.
  asio::post(strand, [t = std::move(t)] { t->abort(t->make_error(ErrorKind::cancelled, {"cancelled"})); });
}

void ClientResponse::recycle(std::string&& spent) {
  if (!t_ || spent.capacity() <= std::string().capacity() || spent.capacity() > detail::kSpareLimit) return;
  spent.clear();
  // An ended transfer's transport touches its strings no more: the reader has them alone.
  std::unique_lock lk(t_->mu, std::defer_lock);
  if (!t_->finished.load(std::memory_order_acquire)) lk.lock();
  if (t_->spare.capacity() < spent.capacity()) t_->spare.swap(spent);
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
  if (t_->reader_saw_end) {
    value.emplace(std::optional<std::string>());
    return true;
  }
  bool resume = false;
  {
    std::lock_guard lk(t_->mu);
    if (!t_->buffered.empty()) {
      std::string out;
      out.swap(t_->buffered);
      t_->buffered.swap(t_->spare);  // the transport's next bytes go into storage given back
      value.emplace(std::optional<std::string>(std::move(out)));
      resume = t_->recv_paused && !t_->resume_asked;
      t_->resume_asked = t_->resume_asked || resume;
      // Nothing follows these bytes: the next look gives the end without the lock.
      t_->reader_saw_end = t_->done && !t_->error && t_->buffered.empty();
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
      recycle(std::move(**r));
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
    recycle(std::move(**r));
  }
  if (out.size() > n) out.resize(n);
  cancel();
  co_return out;
}

}  // namespace vurn_core::http
