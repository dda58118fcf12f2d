// The client's libcurl transport: https:// requests (cloud providers, Brennix, the stores) and any
// request an environment proxy applies to. curl's multi interface runs on the client's worker:
// its sockets are watched by the worker's loop and its own schedule by a timer of the loop.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/http/client.hpp"
#include "core/http/curl_library.hpp"
#include "core/http/transfer.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_core::http::detail {

namespace {

using boost::system::error_code;

class CurlTransport;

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

// One request through curl. The transport takes it out of curl (end()) on the worker before the
// last reference goes, except when every holder was dropped unrun, once the runtime has stopped.
struct CurlTransfer final : Transfer {
  CurlTransfer(std::shared_ptr<CurlTransport> e, std::string u);
  ~CurlTransfer() override;

  void resume() override;
  void abort(std::optional<ClientError> err) override;

  std::shared_ptr<CurlTransport> engine;
  CURL* easy = nullptr;  // given back to the transport's spare handles once out of curl
  HandleSetup setup;     // what `easy` is set up for
  bool ended_cleanly = false;  // curl finished the transfer without an error
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow_redirects = false;
  bool in_multi = false;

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
};

// Handles kept for the next transfers: curl_easy_reset keeps their connections and caches. A
// worker of the serving proxy runs over a hundred transfers at once under load; past this many, a
// handle is freed when its transfer ends and a new one made for the next.
constexpr std::size_t kSpareHandles = 128;
// Idle connections kept for the next transfers.
constexpr long kKeptConnections = 512;

std::once_flag g_curl_once;  // curl's global set-up, once per process

void curl_init_once() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sets a worker-owned flag for the life of a coroutine frame.
struct Running {
  explicit Running(bool& f) : flag(f) { flag = true; }
  ~Running() { flag = false; }
  bool& flag;
};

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

std::optional<std::string> no_proxy_list() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

size_t header_cb(char* data, size_t size, size_t n, void* userp);
size_t write_cb(char* data, size_t size, size_t n, void* userp);
size_t read_cb(char* out, size_t size, size_t n, void* userp);
int prereq_cb(void* userp, char*, char*, int, int);

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(std::shared_ptr<Core> c) : core(std::move(c)), strand(core->strand), timer(strand) {}
  ~CurlTransport() override {
    for (auto& h : spare) curl_easy_cleanup(h.easy);
    if (multi) curl_multi_cleanup(multi);
  }

  asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest req) override;

  std::shared_ptr<Core> core;
  asio::any_io_executor strand;
  CURLM* multi = nullptr;
  // curl's own schedule (its connect attempts, its resolver's polls), in real time as curl reads
  // it, so this file reads the steady clock itself: every limit of the caller's runs on the
  // client's clock instead (the core's watch), and a manual clock in a test holds none of curl's
  // own steps back. curl
  // moves its deadline on nearly every call; the timer is set again only when the deadline comes
  // earlier than the timer's, and otherwise, once it fires, looks at the deadline curl wants by
  // then.
  asio::steady_timer timer;
  std::optional<std::chrono::steady_clock::time_point> timeout_due;  // curl's deadline, or none
  std::optional<std::chrono::steady_clock::time_point> timer_at;     // when the set timer fires
  unsigned timer_generation = 0;  // tells a superseded timer's completion apart
  bool adding = false;            // curl_multi_add_handle runs; send() hands the timeout to curl
  bool timeout_posted = false;    // a timeout action is queued on the worker
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  // The connections curl opened through open_cb; curl closes them through close_cb. Their
  // watches outlive the pauses in which curl does not look at them (a kept-alive connection
  // between requests), so a reused connection costs no new registration with the loop.
  std::unordered_set<curl_socket_t> own_sockets;
  // The transfers in curl. Not owned: a transfer holds its transport, and whoever can still read
  // it (the response, a posted cancel) holds the transfer; one that nobody holds any more (their
  // handlers dropped with a stopped runtime) takes itself out of curl as it goes.
  std::unordered_map<CURL*, std::weak_ptr<CurlTransfer>> active;
  std::vector<SpareHandle> spare;  // handles for the next transfers
  std::string header_text;         // room for the request header lines of a transfer

  void init();
  // A handle from the spares, or a new one.
  SpareHandle take_handle();
  // What a request needs of its handle (method, body kind, user agent, authorities, proxy).
  HandleSetup handle_setup(const ClientRequest& req, const std::string& url, bool posts) const;
  // A new or reset handle given the options every transfer of its kind shares.
  void set_up_handle(CURL* e, const HandleSetup& k, bool posts);
  // The request's body on the transfer and its handle.
  static void set_body(CurlTransfer& t, CURL* e, ClientRequest& req, std::optional<long long> declared_length);
  // The request's header lines, as a list the handle keeps while they stay the same.
  void set_headers(CurlTransfer& t, CURL* e, const ClientRequest& req, bool length_declared);
  // Takes the transfer's handle back once curl is done with it.
  void give_back_handle(CurlTransfer& t);

  void action(curl_socket_t fd, int ev);
  void check_done();
  void arm(const std::shared_ptr<Sock>& s);
  // Waits once for the socket to be readable (or writable) and hands that to curl.
  void wait_ready(const std::shared_ptr<Sock>& s, bool read);
  void finish(const std::shared_ptr<CurlTransfer>& t, CURLcode code);
  // Takes the transfer out of curl and marks it ended (with `err` unless it failed already);
  // wakes its reader and stops its body pump and limit watch.
  void end(const std::shared_ptr<CurlTransfer>& t, std::optional<ClientError> err);
  void update_pause(CurlTransfer& t);
  // Lets curl deliver the body again once the reader has taken what was buffered.
  void resume(const std::shared_ptr<CurlTransfer>& t);
  asio::awaitable<void> pump(std::shared_ptr<CurlTransfer> t);

  // Hands curl its timeout if it is due, then sets the timer for the next one.
  void on_timeout();
  void set_timer();

  // Stops watching the socket and closes the transport's duplicate of it.
  void drop_sock(curl_socket_t s);

  static int socket_cb(CURL* e, curl_socket_t s, int what, void* userp, void* socketp);
  static curl_socket_t open_cb(void* userp, curlsocktype purpose, curl_sockaddr* address);
  static int close_cb(void* userp, curl_socket_t s);
  static int timer_cb(CURLM* m, long timeout_ms, void* userp);
};

CurlTransfer::CurlTransfer(std::shared_ptr<CurlTransport> e, std::string u)
    : Transfer(e->core, std::move(u)), engine(std::move(e)) {}

CurlTransfer::~CurlTransfer() {
  if (in_multi) {
    curl_multi_remove_handle(engine->multi, easy);
    engine->active.erase(easy);
  }
  end_limits();
  if (easy) curl_easy_cleanup(easy);
}

void CurlTransfer::resume() {
  engine->resume(std::static_pointer_cast<CurlTransfer>(shared_from_this()));
}

void CurlTransfer::abort(std::optional<ClientError> err) {
  auto self = std::static_pointer_cast<CurlTransfer>(shared_from_this());
  if (!done || in_multi) engine->end(self, std::move(err));
}

void CurlTransport::init() {
  curl_init_once();
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlTransport::socket_cb);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlTransport::timer_cb);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // Every connection of the transfers running at once goes back to the cache when its transfer
  // ends; a smaller cache than that closes some of them each time, and their next transfers
  // connect anew. Room for as many as the serving proxy takes from this computer.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
}

void CurlTransport::drop_sock(curl_socket_t s) {
  auto it = socks.find(s);
  if (it == socks.end()) return;
  it->second->closed = true;
  error_code ig;
  it->second->desc.close(ig);
  socks.erase(it);
}

curl_socket_t CurlTransport::open_cb(void* userp, curlsocktype, curl_sockaddr* a) {
  auto* eng = static_cast<CurlTransport*>(userp);
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  eng->own_sockets.insert(fd);
  return fd;
}

int CurlTransport::close_cb(void* userp, curl_socket_t s) {
  auto* eng = static_cast<CurlTransport*>(userp);
  eng->own_sockets.erase(s);
  eng->drop_sock(s);
  return ::close(s);
}

int CurlTransport::socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* eng = static_cast<CurlTransport*>(userp);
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

void CurlTransport::arm(const std::shared_ptr<Sock>& s) {
  if ((s->want & CURL_POLL_IN) && !s->reading) wait_ready(s, true);
  if ((s->want & CURL_POLL_OUT) && !s->writing) wait_ready(s, false);
}

void CurlTransport::wait_ready(const std::shared_ptr<Sock>& s, bool read) {
  std::weak_ptr<CurlTransport> weak = weak_from_this();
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

int CurlTransport::timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* eng = static_cast<CurlTransport*>(userp);
  if (timeout_ms < 0) {
    // A set timer stays: when it fires it finds nothing due, which costs less than unsetting it.
    eng->timeout_due.reset();
    return 0;
  }
  eng->timeout_due = std::chrono::steady_clock::now() + ms(timeout_ms);
  if (timeout_ms == 0) {
    // Called from inside curl, which must not be entered again here: the action is queued,
    // unless send() hands it to curl right after adding the transfer.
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

void CurlTransport::on_timeout() {
  if (timeout_due && *timeout_due <= std::chrono::steady_clock::now()) {
    timeout_due.reset();
    action(CURL_SOCKET_TIMEOUT, 0);
  }
  set_timer();
}

void CurlTransport::set_timer() {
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

void CurlTransport::action(curl_socket_t fd, int ev) {
  int running = 0;
  curl_multi_socket_action(multi, fd, ev, &running);
  check_done();
}

void CurlTransport::check_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    auto it = active.find(m->easy_handle);
    CURLcode code = m->data.result;
    std::shared_ptr<CurlTransfer> t = it == active.end() ? nullptr : it->second.lock();
    if (!t) {
      curl_multi_remove_handle(multi, m->easy_handle);
      if (it != active.end()) active.erase(it);
      continue;
    }
    finish(t, code);
  }
}

void CurlTransport::finish(const std::shared_ptr<CurlTransfer>& t, CURLcode code) {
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
      t->set_head_done();
    }
  }
  end(t, std::move(err));
}

void CurlTransport::end(const std::shared_ptr<CurlTransfer>& t, std::optional<ClientError> err) {
  if (t->in_multi) {
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    t->in_multi = false;
    give_back_handle(*t);
  }
  t->end_limits();
  {
    std::lock_guard lk(t->mu);
    if (t->done) return;
  }
  t->mark_done(std::move(err));
  {
    std::lock_guard lk(t->send_room.mu);
    t->send_room.wake_locked();
  }
  // The pump may not outlive the transfer waiting on something that never comes (an upload body
  // nobody feeds any more would otherwise keep the transfer and the transport alive).
  if (t->pump_running) t->stop_pump.emit(asio::cancellation_type::terminal);
}

SpareHandle CurlTransport::take_handle() {
  if (spare.empty()) return SpareHandle{curl_easy_init(), {}};
  SpareHandle h = std::move(spare.back());
  spare.pop_back();
  return h;
}

void CurlTransport::give_back_handle(CurlTransfer& t) {
  if (!t.easy) return;
  if (spare.size() < kSpareHandles) {
    // A transfer cut short (cancelled, failed, paused) may leave state in its handle: that one
    // starts over from curl's defaults.
    if (!t.ended_cleanly) {
      curl_easy_reset(t.easy);
      t.setup = HandleSetup{};
    }
    spare.push_back(SpareHandle{t.easy, std::move(t.setup)});
  } else {
    curl_easy_cleanup(t.easy);
  }
  t.easy = nullptr;
  t.setup = HandleSetup{};
}

void CurlTransport::update_pause(CurlTransfer& t) {
  if (!t.in_multi) return;
  int bits = (t.recv_paused ? CURLPAUSE_RECV : 0) | (t.send_paused ? CURLPAUSE_SEND : 0);
  curl_easy_pause(t.easy, bits);
  // Unpausing may have delivered data or ended the transfer.
  check_done();
}

void CurlTransport::resume(const std::shared_ptr<CurlTransfer>& t) {
  {
    std::lock_guard lk(t->mu);
    t->resume_asked = false;
    t->recv_paused = false;
  }
  if (!t->in_multi) return;
  t->note_resumed(core->clock().now());
  update_pause(*t);
}

// ---- curl callbacks of one transfer ----

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<CurlTransfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  t->note_activity(t->core->clock().now());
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
    t->set_head_done();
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
  auto* t = static_cast<CurlTransfer*>(userp);
  size_t len = size * n;
  if (!t->head_done) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<int>(code);
    t->set_head_done();
  }
  // Stamped before the reader can take the bytes: once it has them, whoever drives the clock may
  // move it on, and the idle limit must count from the bytes' arrival, not from a later reading.
  const runtime::Instant arrived = t->core->clock().now();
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
  auto* t = static_cast<CurlTransfer*>(userp);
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

// The connection stands (new or reused) and the request is about to go out.
int prereq_cb(void* userp, char*, char*, int, int) {
  static_cast<CurlTransfer*>(userp)->connected = true;
  return CURL_PREREQFUNC_OK;
}

asio::awaitable<void> CurlTransport::pump(std::shared_ptr<CurlTransfer> t) {
  Running running(t->pump_running);
  auto room = [&t] { return t->send_buf.empty() || t->done; };
  for (;;) {
    co_await t->send_room.wait(room);
    if (t->done) co_return;
    std::optional<std::string> chunk;
    try {
      chunk = co_await t->producer();
    } catch (const std::exception& e) {
      end(t, t->make_error(ErrorKind::other, {std::string("request body failed: ") + e.what()}));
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

HandleSetup CurlTransport::handle_setup(const ClientRequest& req, const std::string& url, bool posts) const {
  HandleSetup want;
  want.set = true;
  want.method = req.method.empty() ? "GET" : req.method;
  if (posts) want.body = (req.body || req.shared_body) ? 1 : req.body_stream ? 2 : 3;
  want.user_agent = core->opts.send_user_agent && !req.headers.contains("user-agent");
  want.ca_file = req.ca_file;
  // Proxies: from the environment for outside hosts, never for loopback ones.
  if (core->opts.proxies_from_env) want.proxy = environment_proxy_for(url);
  if (want.proxy) want.no_proxy = no_proxy_list();
  return want;
}

void CurlTransport::set_up_handle(CURL* e, const HandleSetup& k, bool posts) {
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlTransport::open_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlTransport::close_cb);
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
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_cb);
  if (!k.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, k.ca_file.c_str());
  if (k.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, core->user_agent.c_str());
  if (k.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, k.proxy->c_str());
    if (k.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, k.no_proxy->c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (k.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!posts) {
    if (k.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, k.method.c_str());
    }
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_cb);
    if (k.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, k.method.c_str());
  }
}

void CurlTransport::set_body(CurlTransfer& t, CURL* e, ClientRequest& req,
                             std::optional<long long> declared_length) {
  curl_easy_setopt(e, CURLOPT_READDATA, &t);
  if (req.body || req.shared_body) {
    // curl sends a small body from memory in the same write as the head.
    t.memory_body = true;
    if (req.body) {
      t.send_buf = std::move(*req.body);
    } else {
      t.shared_body = std::move(req.shared_body);
    }
    const std::string& bytes = t.shared_body ? *t.shared_body : t.send_buf;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes.data());
  } else if (req.body_stream) {
    t.producer = std::move(req.body_stream);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(declared_length ? *declared_length : -1));
  } else {
    t.memory_body = true;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
}

void CurlTransport::set_headers(CurlTransfer& t, CURL* e, const ClientRequest& req, bool length_declared) {
  // "Expect:" keeps curl from waiting for a 100 Continue. The lines are joined into one text
  // first: a handle whose last list had the same lines keeps that list.
  std::string& text = header_text;
  text.assign("Expect:\n");
  for (const auto& h : req.headers) {
    if (iequals(h.name, "content-length") && t.memory_body) continue;  // curl sets it
    text.append(h.name).append(h.value.empty() ? ";" : ": ").append(h.value).push_back('\n');
  }
  // An empty POST or PUT carries no content type: curl would add a form one of its own.
  if (t.memory_body && t.send_buf.empty() && !t.shared_body && !req.headers.contains("content-type")) {
    text.append("Content-Type:\n");
  }
  if (t.producer && !length_declared) text.append("Transfer-Encoding: chunked\n");
  if (!t.setup.header_list || t.setup.header_text != text) {
    curl_slist* list = nullptr;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t lf = text.find('\n', at);
      text[lf] = '\0';
      list = curl_slist_append(list, text.data() + at);
      text[lf] = '\n';
      at = lf + 1;
    }
    t.setup.header_list.reset(list);
    t.setup.header_text = text;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.setup.header_list.get());
}

asio::awaitable<Result<ClientResponse, ClientError>> CurlTransport::send(ClientRequest req) {
  auto t = std::make_shared<CurlTransfer>(shared_from_this(), req.url);
  if (!multi) {
    if (const auto& opened = open_curl(); !opened) return failed(t->make_error(ErrorKind::other, {opened.error().text()}));
    init();
  }
  t->follow_redirects = req.follow_redirects;
  auto u = split_url(t->url);
  if (!u || !(scheme_is(*u, "http") || scheme_is(*u, "https"))) {
    return failed(t->make_error(ErrorKind::other, {"unsupported or invalid URL"}));
  }

  // What this transfer needs of its handle; a spare set up for the same kind keeps its options.
  const std::string method = req.method.empty() ? "GET" : req.method;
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
  HandleSetup want = handle_setup(req, t->url, posts);

  SpareHandle handle = take_handle();
  CURL* e = handle.easy;
  if (!e) return failed(t->make_error(ErrorKind::other, {"cannot create a transfer"}));
  t->easy = e;
  if (handle.setup.same_kind(want)) {
    t->setup = std::move(handle.setup);
  } else {
    if (handle.setup.set) curl_easy_reset(e);
    t->setup = std::move(want);
    set_up_handle(e, t->setup, posts);
  }
  // The URL is copied by curl: set again only when it changed.
  if (t->setup.url != t->url) {
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    t->setup.url = t->url;
  }
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  if (posts) set_body(*t, e, req, declared_length);
  set_headers(*t, e, req, declared_length.has_value());

  t->start_limits(req);
  adding = true;
  const CURLMcode added = curl_multi_add_handle(multi, e);
  adding = false;
  if (added != CURLM_OK) {
    t->end_limits();
    return failed(t->make_error(ErrorKind::other, {"cannot start the transfer"}));
  }
  t->in_multi = true;
  active.emplace(e, t);
  // curl asks for a timeout at once to begin the transfer.
  on_timeout();
  // It ends with the transfer (end() stops it), so it does not keep it alive.
  if (t->producer) {
    t->pump_running = true;
    asio::co_spawn(strand, pump(t), asio::bind_cancellation_slot(t->stop_pump.slot(), asio::detached));
  }

  return await_head(std::move(t));
}

}  // namespace

std::shared_ptr<Transport> new_curl_transport(std::shared_ptr<Core> core) {
  return std::make_shared<CurlTransport>(std::move(core));
}

}  // namespace vurn_core::http::detail
