#include "core/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"

#ifndef VURN_VERSION
#define VURN_VERSION "0"
#endif

namespace vurn_core::http {

namespace asio = boost::asio;
using ms = std::chrono::milliseconds;
using boost::system::error_code;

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

namespace {

// The parts of a URL that the client looks at, from one parse.
struct UrlParts {
  std::optional<std::string> scheme, host, user, password, query, fragment;
};

UrlParts url_parts(std::string_view url) {
  UrlParts out;
  CURLU* u = curl_url();
  if (!u) return out;
  std::string s(url);
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto get = [u](CURLUPart part, std::optional<std::string>& into) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) {
        into = v;
        curl_free(v);
      }
    };
    get(CURLUPART_SCHEME, out.scheme);
    get(CURLUPART_HOST, out.host);
    get(CURLUPART_USER, out.user);
    get(CURLUPART_PASSWORD, out.password);
    get(CURLUPART_QUERY, out.query);
    get(CURLUPART_FRAGMENT, out.fragment);
  }
  curl_url_cleanup(u);
  return out;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool host_is_loopback(std::string host) {
  host = lower_ascii(std::move(host));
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

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::optional<std::string> no_proxy_list() {
  if (auto v = env_nonempty("no_proxy")) return std::string(v);
  if (auto v = env_nonempty("NO_PROXY")) return std::string(v);
  return std::nullopt;
}

}  // namespace

namespace {

std::optional<std::string> environment_proxy_for(const UrlParts& url) {
  const auto& scheme = url.scheme;
  const auto& host = url.host;
  if (!scheme || !host || host_is_loopback(*host)) return std::nullopt;
  auto s = lower_ascii(*scheme);
  const char* v = nullptr;
  if (s == "https") {
    v = env_nonempty("https_proxy");
    if (!v) v = env_nonempty("HTTPS_PROXY");
  } else if (s == "http") {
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

}  // namespace

bool is_loopback_url(std::string_view url) {
  auto host = url_parts(url).host;
  return host && host_is_loopback(*host);
}

bool is_authenticated_base(std::string_view url) {
  auto scheme_is = [url](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  if (scheme_is("https://")) return true;
  return scheme_is("http://") && is_loopback_url(url);
}

std::optional<std::string> environment_proxy_for(std::string_view url) { return environment_proxy_for(url_parts(url)); }

// ---- the engine ----

namespace detail {

// What the client reads from one URL, kept by the engine for the next request to the same URL.
struct UrlInfo {
  std::string url;
  UrlParts parts;
  std::string redacted;
  std::vector<std::string> secrets;  // parts of the URL that must not reach an error text
};

struct Sock {
  Sock(const asio::any_io_executor& s, int dup_fd, curl_socket_t curl_fd) : desc(s, dup_fd), fd(curl_fd) {}
  asio::posix::stream_descriptor desc;
  curl_socket_t fd;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What an easy handle was set up for by its last transfer. A handle whose transfer ended cleanly
// keeps its options: the next transfer of the same kind (method, body, proxy, certificate
// authorities, user agent) sets only what differs, and reuses the header list when its lines
// are the same.
struct HandleSetup {
  bool set = false;  // false: a new or reset handle
  std::string method;
  int body = 0;  // 0 none, 1 from memory, 2 streamed, 3 empty
  bool user_agent = false;
  std::string ca_file;
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  std::string url;
  std::string header_text;
  std::unique_ptr<curl_slist, SlistFree> header_list;

  bool same_kind(const HandleSetup& o) const {
    return set && o.method == method && o.body == body && o.user_agent == user_agent && o.ca_file == ca_file &&
           o.proxy == proxy && o.no_proxy == no_proxy;
  }
};

struct SpareHandle {
  CURL* easy = nullptr;
  HandleSetup setup;
};

// One request. The engine's strand owns it; the body's reader, which may run on any thread,
// meets it only under the cell's lock: the strand changes `buffered`, `recv_paused`, `done` and
// `error` under it and wakes the cell, the reader takes the bytes under it. A reader that stops
// waiting therefore leaves the transfer and its bytes as they were.
struct Transfer : runtime::detail::WaitCell, std::enable_shared_from_this<Transfer> {
  Transfer(std::shared_ptr<Client::Engine> e, runtime::Clock& c) : engine(std::move(e)), clock(&c) {}
  ~Transfer();

  std::shared_ptr<Client::Engine> engine;
  CURL* easy = nullptr;  // given back to the engine's spare handles once out of curl
  HandleSetup setup;     // what `easy` is set up for
  bool ended_cleanly = false;  // curl finished the transfer without an error
  char errbuf[CURL_ERROR_SIZE] = {};
  std::shared_ptr<const UrlInfo> url;

  // request body
  bool memory_body = false;
  std::shared_ptr<const std::string> shared_body;  // a body sent from the caller's memory
  std::string send_buf;
  std::size_t send_off = 0;
  BodyProducer producer;
  bool producer_done = false;
  bool send_paused = false;
  runtime::detail::WaitCell send_room;  // the body pump waits here until curl took its bytes
  bool pump_running = false;
  asio::cancellation_signal stop_pump;

  // reply
  int status = 0;
  Headers headers;
  bool head_done = false;
  bool follow_redirects = false;
  std::string buffered;
  bool recv_paused = false;   // curl holds the body back until the reader took these bytes
  bool resume_asked = false;  // the reader has asked the strand to let curl go on
  std::size_t read_ahead = 0;
  bool done = false;
  bool in_multi = false;
  std::optional<ClientError> error;  // set before done

  // limits, watched by the engine's limit watch
  runtime::Clock* clock;
  runtime::Instant start;
  runtime::Instant last_activity;
  ms head_timeout{0}, idle_timeout{0}, total_timeout{0};
  bool limited = false;  // counted among the engine's transfers with limits until it ends

  void notify() {
    std::lock_guard lk(mu);
    wake_locked();
  }
  std::string scrub(std::string text) const;
  ClientError make_error(ErrorKind kind, std::vector<std::string> causes, int os_error = 0) const;
};

}  // namespace detail

using detail::Sock;
using detail::Transfer;
using detail::UrlInfo;

namespace {

// The engine's watch over the head, idle and whole-call limits of all its transfers: one task
// that sleeps on the client's clock until the earliest deadline and then looks at every transfer.
// Deadlines only move later while a transfer runs (bytes arrive, the head comes), so a wake-up
// that finds nothing due just sleeps again; a deadline that comes earlier than the one slept on
// (a new transfer, an idle limit that starts again) moves the watch's registration at once.
//
// The engine and the task share this; both use it under `mu`, the engine's destructor too (it
// may run on another thread), after which the clock is not touched again.
struct LimitWatch {
  explicit LimitWatch(runtime::Clock& c) : clock(&c) {}
  std::mutex mu;
  runtime::Clock* clock;
  runtime::detail::TimerLink link;
  runtime::detail::Waiter* waiter = nullptr;  // the task's, while it waits
  std::optional<runtime::Instant> due;        // when the task looks next
  bool running = false;                       // the task was started (it runs until `stop`)
  bool stop = false;                          // the engine is gone; the clock is not used again
};

// Completes when the watch's deadline has come or the engine is gone.
class WatchDueArm final : public runtime::Arm {
 public:
  explicit WatchDueArm(LimitWatch& w) : w_(&w) {}
  ~WatchDueArm() override = default;

  bool poll() override {
    std::lock_guard lk(w_->mu);
    return w_->stop || (w_->due && w_->clock->now() >= *w_->due);
  }
  void subscribe(runtime::detail::Waiter& waiter) override {
    std::lock_guard lk(w_->mu);
    w_->waiter = &waiter;
    if (!w_->stop && w_->due) w_->clock->arm(w_->link, *w_->due, waiter);
  }
  void unsubscribe() override {
    std::lock_guard lk(w_->mu);
    w_->waiter = nullptr;
    if (!w_->stop) w_->clock->disarm(w_->link);
  }

 private:
  LimitWatch* w_;
};

// Handles kept for the next transfers: curl_easy_reset keeps their connections and caches. A
// worker of the serving proxy runs over a hundred transfers at once under load; past this many, a
// handle is freed when its transfer ends and a new one made for the next.
constexpr std::size_t kSpareHandles = 128;
// Idle connections kept for the next transfers.
constexpr long kKeptConnections = 512;

}  // namespace

struct Client::Engine : std::enable_shared_from_this<Client::Engine> {
  // On a runtime's worker the engine runs on the worker itself, so that a caller on the same
  // worker starts and reads its transfers without a hand-off; elsewhere on a strand.
  Engine(const asio::any_io_executor& ex, ClientOptions o)
      : strand(runtime::serial_executor(ex)),
        timer(strand),
        opts(std::move(o)),
        user_agent(opts.user_agent.empty() ? std::string("tessaryn/") + VURN_VERSION : opts.user_agent),
        watch(std::make_shared<LimitWatch>(opts.clock ? *opts.clock : runtime::Clock::system())) {}
  ~Engine() {
    {
      // The clock is looked at only while a transfer with a limit is in curl: it may be gone.
      std::lock_guard lk(watch->mu);
      if (limited > 0) watch->clock->disarm(watch->link);
      watch->stop = true;
      if (watch->waiter) watch->waiter->wake();
    }
    for (auto& h : spare) curl_easy_cleanup(h.easy);
    if (multi) curl_multi_cleanup(multi);
  }

  asio::any_io_executor strand;
  CURLM* multi = nullptr;
  // curl's timeout. curl moves its deadline on nearly every call; the timer is set again only
  // when the deadline comes earlier than the timer's, and otherwise, once it fires, looks at
  // the deadline curl wants by then.
  asio::steady_timer timer;
  std::optional<runtime::Instant> timeout_due;  // curl's deadline, or none
  std::optional<runtime::Instant> timer_at;     // when the set timer fires, or not set
  unsigned timer_generation = 0;                // tells a superseded timer's completion apart
  bool adding = false;         // curl_multi_add_handle runs; start() hands the timeout to curl
  bool timeout_posted = false;  // a timeout action is queued on the engine
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  // The connections curl opened through open_cb; curl closes them through close_cb. Their
  // watches outlive the pauses in which curl does not look at them (a kept-alive connection
  // between requests), so a reused connection costs no new registration with the loop.
  std::unordered_set<curl_socket_t> own_sockets;
  // The transfers in curl. Not owned: a transfer holds its engine, and whoever can still read
  // it (the response, a posted cancel) holds the transfer; one that nobody holds any more (their
  // handlers dropped with a stopped runtime) takes itself out of curl as it goes.
  std::unordered_map<CURL*, std::weak_ptr<Transfer>> active;
  ClientOptions opts;
  std::string user_agent;
  std::vector<detail::SpareHandle> spare;  // handles for the next transfers
  std::shared_ptr<const UrlInfo> last_url;  // the last URL read, for a request to the same one
  std::shared_ptr<LimitWatch> watch;
  std::size_t limited = 0;              // transfers in curl with a limit
  std::string header_text;              // room for the request header lines of a transfer

  // A handle from the spares, or a new one.
  detail::SpareHandle take_handle();
  // Takes the transfer's handle back once curl is done with it.
  void give_back_handle(Transfer& t);
  std::shared_ptr<const UrlInfo> url_info(const std::string& url);
  // The watch looks at the transfer's limits by their next deadline at the latest.
  void note_limit(const Transfer& t);
  // Ends the transfers whose limit has passed; gives the earliest deadline of the others.
  std::optional<runtime::Instant> check_limits();

  void init();
  void action(curl_socket_t fd, int ev);
  void check_done();
  void arm(const std::shared_ptr<Sock>& s);
  // Waits once for the socket to be readable (or writable) and hands that to curl.
  void wait_ready(const std::shared_ptr<Sock>& s, bool read);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
  void abort(const std::shared_ptr<Transfer>& t, std::optional<ClientError> err);
  // Takes the transfer out of curl and marks it ended (with `err` unless it failed already);
  // wakes its reader and stops its body pump and limit watch.
  void end(const std::shared_ptr<Transfer>& t, std::optional<ClientError> err);
  void update_pause(Transfer& t);
  // Lets curl deliver the body again once the reader has taken what was buffered.
  void resume(const std::shared_ptr<Transfer>& t);
  asio::awaitable<Result<ClientResponse, ClientError>> start(ClientRequest req);
  asio::awaitable<void> pump(std::shared_ptr<Transfer> t);

  // Hands curl its timeout if it is due, then sets the timer for the next one.
  void on_timeout();
  void set_timer();

  // Stops watching the socket and closes the engine's duplicate of it.
  void drop_sock(curl_socket_t s);

  static int socket_cb(CURL* e, curl_socket_t s, int what, void* userp, void* socketp);
  static curl_socket_t open_cb(void* userp, curlsocktype purpose, curl_sockaddr* address);
  static int close_cb(void* userp, curl_socket_t s);
  static int timer_cb(CURLM* m, long timeout_ms, void* userp);
};

namespace {

// curl's global set-up is once per process, before the first handle, by curl's own rule.
std::once_flag g_curl_once;

void curl_init_once() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sets a strand-owned flag for the life of a coroutine frame.
struct Running {
  explicit Running(bool& f) : flag(f) { flag = true; }
  ~Running() { flag = false; }
  bool& flag;
};

ClientError cancelled_error() {
  ClientError e;
  e.kind = ErrorKind::cancelled;
  e.message = "cancelled";
  return e;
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

bool is_tls_code(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

std::string os_error_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

}  // namespace

detail::Transfer::~Transfer() {
  // Normally taken out of curl on the strand (end()) before the last reference goes. Still in
  // it only when every holder was dropped unrun, that is once the runtime has stopped and the
  // strand runs no more.
  if (in_multi) {
    curl_multi_remove_handle(engine->multi, easy);
    engine->active.erase(easy);
  }
  if (easy) curl_easy_cleanup(easy);
}

std::string detail::Transfer::scrub(std::string text) const {
  for (const auto& s : url->secrets) {
    if (s.empty()) continue;
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
      text.replace(pos, s.size(), "***");
      pos += 3;
    }
  }
  return text;
}

ClientError detail::Transfer::make_error(ErrorKind kind, std::vector<std::string> causes,
                                         int os_error) const {
  ClientError e;
  e.kind = kind;
  e.message = head_done ? "error reading a response body from url (" + url->redacted + ")"
                        : "error sending request for url (" + url->redacted + ")";
  for (auto& c : causes) e.causes.push_back(scrub(std::move(c)));
  e.os_error = os_error;
  return e;
}

void Client::Engine::init() {
  curl_init_once();
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::socket_cb);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::timer_cb);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // Every connection of the transfers running at once goes back to the cache when its transfer
  // ends; a smaller cache than that closes some of them each time, and their next transfers
  // connect anew. Room for as many as the serving proxy takes from this computer.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
}

void Client::Engine::drop_sock(curl_socket_t s) {
  auto it = socks.find(s);
  if (it == socks.end()) return;
  it->second->closed = true;
  error_code ig;
  it->second->desc.close(ig);
  socks.erase(it);
}

curl_socket_t Client::Engine::open_cb(void* userp, curlsocktype, curl_sockaddr* a) {
  auto* eng = static_cast<Engine*>(userp);
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  eng->own_sockets.insert(fd);
  return fd;
}

int Client::Engine::close_cb(void* userp, curl_socket_t s) {
  auto* eng = static_cast<Engine*>(userp);
  eng->own_sockets.erase(s);
  eng->drop_sock(s);
  return ::close(s);
}

int Client::Engine::socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* eng = static_cast<Engine*>(userp);
  if (what == CURL_POLL_REMOVE) {
    auto it = eng->socks.find(s);
    if (it != eng->socks.end() && eng->own_sockets.contains(s)) {
      // Kept for the connection's next transfer; its waits end (and are not set again).
      it->second->want = 0;
      error_code ig;
      it->second->desc.cancel(ig);
    } else {
      eng->drop_sock(s);
    }
    return 0;
  }
  auto& sk = eng->socks[s];
  if (!sk) {
    // A duplicate of curl's descriptor, so that closing ours never closes curl's.
    int d = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (d < 0) {
      eng->socks.erase(s);
      return -1;
    }
    sk = std::make_shared<Sock>(eng->strand, d, s);
  }
  sk->want = what;
  eng->arm(sk);
  return 0;
}

void Client::Engine::arm(const std::shared_ptr<Sock>& s) {
  if ((s->want & CURL_POLL_IN) && !s->reading) wait_ready(s, true);
  if ((s->want & CURL_POLL_OUT) && !s->writing) wait_ready(s, false);
}

void Client::Engine::wait_ready(const std::shared_ptr<Sock>& s, bool read) {
  std::weak_ptr<Engine> weak = weak_from_this();
  (read ? s->reading : s->writing) = true;
  auto what = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
  s->desc.async_wait(what, asio::bind_executor(strand, [weak, s, read](error_code ec) {
                       (read ? s->reading : s->writing) = false;
                       auto eng = weak.lock();
                       if (!eng || s->closed) return;
                       // A wait ended by a pause may be wanted again already.
                       if (ec && ec != asio::error::operation_aborted) return;
                       if (!ec) eng->action(s->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                       if (!s->closed) eng->arm(s);
                     }));
}

int Client::Engine::timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* eng = static_cast<Engine*>(userp);
  if (timeout_ms < 0) {
    // A set timer stays: when it fires it finds nothing due, which costs less than unsetting it.
    eng->timeout_due.reset();
    return 0;
  }
  eng->timeout_due = runtime::Clock::system().now() + ms(timeout_ms);
  if (timeout_ms == 0) {
    // Called from inside curl, which must not be entered again here: the action is queued,
    // unless start() hands it to curl right after adding the transfer.
    if (!eng->adding && !eng->timeout_posted) {
      eng->timeout_posted = true;
      asio::post(eng->strand, [weak = eng->weak_from_this()] {
        if (auto e = weak.lock()) {
          e->timeout_posted = false;
          e->on_timeout();
        }
      });
    }
    return 0;
  }
  eng->set_timer();
  return 0;
}

void Client::Engine::on_timeout() {
  if (timeout_due && *timeout_due <= runtime::Clock::system().now()) {
    timeout_due.reset();
    action(CURL_SOCKET_TIMEOUT, 0);
  }
  set_timer();
}

void Client::Engine::set_timer() {
  if (!timeout_due || (timer_at && *timer_at <= *timeout_due)) return;
  timer_at = *timeout_due;
  timer.expires_at(*timer_at);
  timer.async_wait(asio::bind_executor(strand, [weak = weak_from_this(), gen = ++timer_generation](error_code) {
    auto e = weak.lock();
    if (!e || gen != e->timer_generation) return;
    e->timer_at.reset();
    e->on_timeout();
  }));
}

void Client::Engine::action(curl_socket_t fd, int ev) {
  int running = 0;
  curl_multi_socket_action(multi, fd, ev, &running);
  check_done();
}

void Client::Engine::check_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    auto it = active.find(m->easy_handle);
    CURLcode code = m->data.result;
    std::shared_ptr<Transfer> t = it == active.end() ? nullptr : it->second.lock();
    if (!t) {
      curl_multi_remove_handle(multi, m->easy_handle);
      if (it != active.end()) active.erase(it);
      continue;
    }
    finish(t, code);
  }
}

void Client::Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  t->ended_cleanly = code == CURLE_OK && !t->done && !t->recv_paused && !t->send_paused;
  std::optional<ClientError> err;
  if (!t->done) {
    if (code != CURLE_OK && !t->error) {
      long os = 0;
      curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os);
      std::string detail = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      ErrorKind kind = ErrorKind::other;
      std::vector<std::string> causes;
      if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
        kind = ErrorKind::name_not_resolved;
        causes = {"dns error: failed to lookup address information: " + detail};
      } else if (code == CURLE_OPERATION_TIMEDOUT) {
        kind = ErrorKind::timed_out;
        causes = {"operation timed out: " + detail};
      } else if (is_tls_code(code)) {
        kind = ErrorKind::tls;
        causes = {"tls error: " + detail};
      } else if (code == CURLE_COULDNT_CONNECT) {
        kind = os ? kind_of_errno(static_cast<int>(os)) : ErrorKind::other;
        causes = {"tcp connect error: " + detail};
      } else {
        causes = {detail};
      }
      if (os && kind != ErrorKind::name_not_resolved) causes.push_back(os_error_text(static_cast<int>(os)));
      err = t->make_error(kind, std::move(causes), static_cast<int>(os));
    }
    if (!t->head_done && !err && !t->error) {
      long code_l = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code_l);
      t->status = static_cast<int>(code_l);
      t->head_done = true;
    }
  }
  end(t, std::move(err));
}

void Client::Engine::abort(const std::shared_ptr<Transfer>& t, std::optional<ClientError> err) {
  end(t, std::move(err));
}

void Client::Engine::end(const std::shared_ptr<Transfer>& t, std::optional<ClientError> err) {
  if (t->in_multi) {
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    t->in_multi = false;
    give_back_handle(*t);
  }
  if (t->limited) {
    t->limited = false;
    if (--limited == 0) {
      // Nothing of this engine waits on the clock any more.
      std::lock_guard lk(watch->mu);
      watch->due.reset();
      if (!watch->stop) watch->clock->disarm(watch->link);
    }
  }
  if (t->done) return;
  {
    std::lock_guard lk(t->mu);
    t->done = true;
    if (err && !t->error) t->error = std::move(err);
    t->wake_locked();
  }
  {
    std::lock_guard lk(t->send_room.mu);
    t->send_room.wake_locked();
  }
  // The pump may not outlive the transfer waiting on something that never comes (an upload body
  // nobody feeds any more would otherwise keep the transfer and the engine alive).
  if (t->pump_running) t->stop_pump.emit(asio::cancellation_type::terminal);
}

detail::SpareHandle Client::Engine::take_handle() {
  if (spare.empty()) return detail::SpareHandle{curl_easy_init(), {}};
  detail::SpareHandle h = std::move(spare.back());
  spare.pop_back();
  return h;
}

void Client::Engine::give_back_handle(Transfer& t) {
  if (!t.easy) return;
  if (spare.size() < kSpareHandles) {
    // A transfer cut short (cancelled, failed, paused) may leave state in its handle: that one
    // starts over from curl's defaults.
    if (!t.ended_cleanly) {
      curl_easy_reset(t.easy);
      t.setup = detail::HandleSetup{};
    }
    spare.push_back(detail::SpareHandle{t.easy, std::move(t.setup)});
  } else {
    curl_easy_cleanup(t.easy);
  }
  t.easy = nullptr;
  t.setup = detail::HandleSetup{};
}

std::shared_ptr<const UrlInfo> Client::Engine::url_info(const std::string& url) {
  if (last_url && last_url->url == url) return last_url;
  auto info = std::make_shared<UrlInfo>();
  info->url = url;
  info->parts = url_parts(url);
  info->redacted = redact_url(url);
  for (const auto* p : {&info->parts.password, &info->parts.query, &info->parts.fragment, &info->parts.user}) {
    if (*p) info->secrets.push_back(**p);
  }
  last_url = info;
  return info;
}

void Client::Engine::update_pause(Transfer& t) {
  if (!t.in_multi) return;
  int bits = (t.recv_paused ? CURLPAUSE_RECV : 0) | (t.send_paused ? CURLPAUSE_SEND : 0);
  curl_easy_pause(t.easy, bits);
  // Unpausing may have delivered data or ended the transfer.
  check_done();
}

void Client::Engine::resume(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lk(t->mu);
    t->resume_asked = false;
    t->recv_paused = false;
  }
  if (!t->in_multi) return;
  t->last_activity = t->clock->now();
  if (t->limited) note_limit(*t);  // the idle limit runs again
  update_pause(*t);
}

namespace {

enum class LimitKind { total, head, idle };

struct Limit {
  runtime::Instant due;
  LimitKind kind;
};

// The first limit of the transfer to pass, as it stands now: the idle limit does not run while
// the reader holds the body back, the head limit only until the head came.
std::optional<Limit> next_limit(const Transfer& t) {
  std::optional<Limit> first;
  auto consider = [&](runtime::Instant due, LimitKind kind) {
    if (!first || due < first->due) first = Limit{due, kind};
  };
  if (t.total_timeout.count() > 0) consider(t.start + t.total_timeout, LimitKind::total);
  if (t.head_timeout.count() > 0 && !t.head_done) consider(t.start + t.head_timeout, LimitKind::head);
  if (t.idle_timeout.count() > 0 && !t.recv_paused) consider(t.last_activity + t.idle_timeout, LimitKind::idle);
  return first;
}

std::string limit_text(const Transfer& t, LimitKind kind) {
  switch (kind) {
    case LimitKind::total:
      return "operation timed out: the call took longer than " + std::to_string(t.total_timeout.count()) + " ms";
    case LimitKind::head:
      return "operation timed out: no reply head within " + std::to_string(t.head_timeout.count()) + " ms";
    case LimitKind::idle: break;
  }
  return "operation timed out: no data for " + std::to_string(t.idle_timeout.count()) + " ms";
}

asio::awaitable<void> watch_limits(std::weak_ptr<Client::Engine> engine, std::shared_ptr<LimitWatch> w);

}  // namespace

void Client::Engine::note_limit(const Transfer& t) {
  auto limit = next_limit(t);
  if (!limit) return;
  bool start_watch = false;
  {
    std::lock_guard lk(watch->mu);
    if (watch->due && *watch->due <= limit->due) return;
    watch->due = limit->due;
    // Waiting already: its registration moves to the earlier deadline.
    if (watch->waiter) watch->clock->arm(watch->link, limit->due, *watch->waiter);
    start_watch = !watch->running;
    watch->running = true;
  }
  if (start_watch) asio::co_spawn(strand, watch_limits(weak_from_this(), watch), asio::detached);
}

std::optional<runtime::Instant> Client::Engine::check_limits() {
  const runtime::Instant now = watch->clock->now();
  std::optional<runtime::Instant> earliest;
  std::vector<std::pair<std::shared_ptr<Transfer>, LimitKind>> passed;
  for (const auto& [easy, weak] : active) {
    auto t = weak.lock();
    if (!t || !t->limited) continue;
    auto limit = next_limit(*t);
    if (!limit) continue;
    if (limit->due <= now) {
      passed.emplace_back(std::move(t), limit->kind);
    } else if (!earliest || limit->due < *earliest) {
      earliest = limit->due;
    }
  }
  for (auto& [t, kind] : passed) abort(t, t->make_error(ErrorKind::timed_out, {limit_text(*t, kind)}));
  return earliest;
}

namespace {

asio::awaitable<void> watch_limits(std::weak_ptr<Client::Engine> engine, std::shared_ptr<LimitWatch> w) {
  for (;;) {
    {
      auto eng = engine.lock();
      if (!eng) co_return;
      auto due = eng->check_limits();
      std::lock_guard lk(w->mu);
      if (w->stop) co_return;
      w->due = due;
    }
    // Holds no engine while it waits: the engine's end stops it.
    WatchDueArm passed(*w);
    co_await runtime::select(passed);
  }
}

}  // namespace

// ---- curl callbacks of one transfer ----

namespace {

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  t->last_activity = t->clock->now();
  // Trailers after the body are not part of the head the reader already has.
  if (t->head_done) return len;
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headers.reserve(12);
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // an interim reply
    if (t->follow_redirects && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
        t->headers.contains("location"))
      return len;  // curl follows it
    t->status = static_cast<int>(code);
    t->head_done = true;
    t->notify();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  auto name = line.substr(0, colon);
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.add(std::string(name), std::string(value));
  return len;
}

size_t write_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (!t->head_done) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<int>(code);
    t->head_done = true;
  }
  // Stamped before the reader can take the bytes: once it has them, whoever drives the clock may
  // move it on, and the idle limit must count from the bytes' arrival, not from a later reading.
  const runtime::Instant arrived = t->clock->now();
  std::lock_guard lk(t->mu);
  if (!t->buffered.empty() && t->buffered.size() + len > t->read_ahead) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->last_activity = arrived;
  t->buffered.append(data, len);
  t->wake_locked();
  return len;
}

size_t read_cb(char* out, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t room = size * n;
  if (t->send_off < t->send_buf.size()) {
    size_t k = std::min(room, t->send_buf.size() - t->send_off);
    std::memcpy(out, t->send_buf.data() + t->send_off, k);
    t->send_off += k;
    if (t->send_off == t->send_buf.size()) {
      t->send_buf.clear();
      t->send_off = 0;
      std::lock_guard lk(t->send_room.mu);
      t->send_room.wake_locked();
    }
    return k;
  }
  if (t->memory_body || t->producer_done) return 0;
  t->send_paused = true;
  return CURL_READFUNC_PAUSE;
}

}  // namespace

asio::awaitable<void> Client::Engine::pump(std::shared_ptr<Transfer> t) {
  Running running(t->pump_running);
  auto room = [&t] { return t->send_buf.empty() || t->done; };
  for (;;) {
    co_await t->send_room.wait(room);
    if (t->done) co_return;
    std::optional<std::string> chunk;
    try {
      chunk = co_await t->producer();
    } catch (const std::exception& e) {
      abort(t, t->make_error(ErrorKind::other, {std::string("request body failed: ") + e.what()}));
      co_return;
    }
    if (t->done) co_return;
    if (!chunk) {
      t->producer_done = true;
    } else if (chunk->empty()) {
      continue;
    } else {
      t->send_buf = std::move(*chunk);
      t->send_off = 0;
    }
    if (t->send_paused) {
      t->send_paused = false;
      update_pause(*t);
    }
    if (t->producer_done) co_return;
  }
}

asio::awaitable<Result<ClientResponse, ClientError>> Client::Engine::start(ClientRequest req) {
  auto t = std::make_shared<Transfer>(shared_from_this(), *watch->clock);
  t->url = url_info(req.url);
  const UrlParts& url = t->url->parts;
  t->follow_redirects = req.follow_redirects;
  t->read_ahead = std::max<std::size_t>(opts.read_ahead, 1);
  t->head_timeout = req.head_timeout.value_or(opts.head_timeout);
  t->idle_timeout = req.idle_timeout.value_or(opts.idle_timeout);
  t->total_timeout = req.total_timeout.value_or(opts.total_timeout);
  auto connect_timeout = req.connect_timeout.value_or(opts.connect_timeout);

  const auto& scheme = url.scheme;
  if (!scheme || (lower_ascii(*scheme) != "http" && lower_ascii(*scheme) != "https")) {
    co_return fail(t->make_error(ErrorKind::other, {"unsupported or invalid URL"}));
  }

  // What this transfer needs of its handle; a spare set up for the same kind keeps its options.
  detail::HandleSetup want;
  want.set = true;
  const std::string method = req.method.empty() ? "GET" : req.method;
  want.method = method;
  std::optional<long long> declared_length;
  if (auto cl = req.headers.get("content-length")) {
    char* end = nullptr;
    std::string s(*cl);
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (end && *end == 0 && v >= 0) declared_length = v;
  }
  const bool has_body = req.body.has_value() || req.shared_body || static_cast<bool>(req.body_stream);
  const bool posts = method != "HEAD" && !(method == "GET" && !has_body) &&
                     (has_body || method == "POST" || method == "PUT" || method == "PATCH");
  if (posts) want.body = (req.body || req.shared_body) ? 1 : req.body_stream ? 2 : 3;
  want.user_agent = opts.send_user_agent && !req.headers.contains("user-agent");
  want.ca_file = req.ca_file;
  // Proxies: from the environment for outside hosts, never for loopback ones.
  if (opts.proxies_from_env) want.proxy = environment_proxy_for(url);
  if (want.proxy) want.no_proxy = no_proxy_list();

  detail::SpareHandle handle = take_handle();
  CURL* e = handle.easy;
  if (!e) co_return fail(t->make_error(ErrorKind::other, {"cannot create a transfer"}));
  t->easy = e;
  const bool same_kind = handle.setup.same_kind(want);
  if (same_kind) {
    t->setup = std::move(handle.setup);
  } else {
    if (handle.setup.set) curl_easy_reset(e);
    t->setup = std::move(want);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_cb);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_cb);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
    const detail::HandleSetup& k = t->setup;
    if (!k.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, k.ca_file.c_str());
    if (k.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    if (k.proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, k.proxy->c_str());
      if (k.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, k.no_proxy->c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!posts) {
      if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_cb);
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
  // The URL is copied by curl: set again only when it changed.
  if (t->setup.url != req.url) {
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    t->setup.url = req.url;
  }
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));

  // The body.
  if (posts) {
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    if (req.body || req.shared_body) {
      // curl sends a small body from memory in the same write as the head.
      t->memory_body = true;
      if (req.body) {
        t->send_buf = std::move(*req.body);
      } else {
        t->shared_body = std::move(req.shared_body);
      }
      const std::string& bytes = t->shared_body ? *t->shared_body : t->send_buf;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes.data());
    } else if (req.body_stream) {
      t->producer = std::move(req.body_stream);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(declared_length ? *declared_length : -1));
    } else {
      t->memory_body = true;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }

  // Headers; "Expect:" keeps curl from waiting for a 100 Continue. The lines are joined into
  // one text first: a handle whose last list had the same lines keeps that list.
  std::string& text = header_text;
  text.assign("Expect:\n");
  for (const auto& h : req.headers) {
    if (iequals(h.name, "content-length") && t->memory_body) continue;  // curl sets it
    text.append(h.name).append(h.value.empty() ? ";" : ": ").append(h.value).push_back('\n');
  }
  // An empty POST or PUT carries no content type: curl would add a form one of its own.
  if (t->memory_body && t->send_buf.empty() && !t->shared_body && !req.headers.contains("content-type")) {
    text.append("Content-Type:\n");
  }
  if (t->producer && !declared_length) text.append("Transfer-Encoding: chunked\n");
  if (!t->setup.header_list || t->setup.header_text != text) {
    curl_slist* list = nullptr;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t lf = text.find('\n', at);
      text[lf] = '\0';
      list = curl_slist_append(list, text.data() + at);
      text[lf] = '\n';
      at = lf + 1;
    }
    t->setup.header_list.reset(list);
    t->setup.header_text = text;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->setup.header_list.get());

  t->start = t->last_activity = t->clock->now();
  adding = true;
  const CURLMcode added = curl_multi_add_handle(multi, e);
  adding = false;
  if (added != CURLM_OK) {
    co_return fail(t->make_error(ErrorKind::other, {"cannot start the transfer"}));
  }
  t->in_multi = true;
  active.emplace(e, t);
  // curl asks for a timeout at once to begin the transfer.
  on_timeout();
  if (t->head_timeout.count() > 0 || t->idle_timeout.count() > 0 || t->total_timeout.count() > 0) {
    t->limited = true;
    ++limited;
    note_limit(*t);
  }
  // It ends with the transfer (end() stops it), so it does not keep it alive.
  if (t->producer) {
    t->pump_running = true;
    asio::co_spawn(strand, pump(t), asio::bind_cancellation_slot(t->stop_pump.slot(), asio::detached));
  }

  // Cancel the transfer when this coroutine ends without handing it over.
  struct Guard {
    Engine* eng;
    std::shared_ptr<Transfer> t;
    bool armed = true;
    ~Guard() {
      if (armed) eng->abort(t, t->make_error(ErrorKind::cancelled, {"cancelled"}));
    }
  } guard{this, t};

  // A cancelled wait unwinds from here; the guard then cancels the transfer.
  auto head_or_end = [&t] { return t->head_done || t->done; };
  co_await t->wait(head_or_end);
  if (!t->head_done) {
    co_return fail(t->error ? *t->error : t->make_error(ErrorKind::other, {"no reply"}));
  }
  guard.armed = false;
  co_return ClientResponse(t);
}

// ---- client ----

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : options_(std::move(options)), engine_(std::make_shared<Engine>(std::move(executor), options_)) {
  engine_->init();
}

Client::~Client() = default;

asio::awaitable<Result<ClientResponse, ClientError>> Client::send(ClientRequest request) {
  auto eng = engine_;
  // A caller on the engine's own worker starts the transfer where it is.
  if (co_await asio::this_coro::executor == eng->strand) co_return co_await eng->start(std::move(request));
  co_return co_await asio::co_spawn(eng->strand, eng->start(std::move(request)), asio::use_awaitable);
}

// ---- response ----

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
    // An ended transfer is out of curl already: nothing to cancel.
    std::lock_guard lk(t->mu);
    if (t->done) return;
  }
  auto eng = t->engine;
  // Queued on the engine's worker.
  asio::post(eng->strand, [eng, t] {
    if (!t->done || t->in_multi) eng->abort(t, t->make_error(ErrorKind::cancelled, {"cancelled"}));
  });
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
  if (resume) asio::post(t_->engine->strand, [t = t_] { t->engine->resume(t); });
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
    out += **r;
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
