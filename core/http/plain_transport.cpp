// The client's own transport for plain http:// requests that no proxy applies to: the local
// engines and peers on the LAN. Kept-alive HTTP/1.1 connections pooled per destination, request
// heads written with their body in one gathered write, the layer's own head parser for the
// replies.
//
// A connection always has one read posted while it lives: while it carries a transfer the read
// takes the reply, and while it is idle the same read notices the far end closing it (or sending
// bytes nobody asked for), which ends the connection. So an idle connection is checked without a
// look of its own per request, and a reused one costs no new registration with the loop. A
// connection the far end closed while idle that is taken in the same moment is retried once on
// a new connection, when nothing of the reply came and the request can be sent again whole.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <charconv>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <unordered_map>

#include "core/http/chunked_body.hpp"
#include "core/http/client.hpp"
#include "core/http/head_parser.hpp"
#include "core/http/read_note.hpp"
#include "core/http/transfer.hpp"

namespace vurn_core::http::detail {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// Idle connections kept over every destination of one client: as many as the serving proxy
// takes from this computer at once, so that a round of that width opens none the next time.
constexpr std::size_t kKeptConnections = 512;
// An idle connection older than this is closed rather than reused (as curl does): a peer's
// server may have dropped it without a word.
constexpr std::chrono::seconds kIdleReuseLimit{118};
// A resolved host name is used this long (as curl's name cache).
constexpr std::chrono::seconds kNameLifetime{60};
// Bytes asked of the socket per read.
constexpr std::size_t kReadSize = 16 * 1024;
// The first size of a chunked body's string: a stream's events are mostly far shorter than a read.
constexpr std::size_t kFirstChunkStorage = 512;
// The largest body storage kept for the next transfers, and how many ended transfers' storage
// is kept: as many as connections are kept idle.
constexpr std::size_t kKeptBodyStorage = 16 * 1024;
constexpr std::size_t kKeptStorage = 512;
// The largest reply head taken.
constexpr std::uint32_t kHeadLimit = 256 * 1024;

class PlainTransport;
struct PlainTransfer;
struct Destination;

// What a read brought that the reply's parser has not taken yet: in the connection's buffer, or
// in the transport's reading buffer right after a read into it.
class Unparsed {
 public:
  explicit Unparsed(boost::beast::flat_buffer& buf) : buf_(&buf) {}
  explicit Unparsed(std::string_view bytes) : bytes_(bytes) {}
  std::size_t size() const { return buf_ ? buf_->size() : bytes_.size(); }
  std::string_view view() const {
    return buf_ ? std::string_view(static_cast<const char*>(buf_->data().data()), buf_->size()) : bytes_;
  }
  asio::const_buffer data() const { return asio::buffer(view()); }
  void consume(std::size_t n) {
    if (buf_) {
      buf_->consume(n);
    } else {
      bytes_.remove_prefix(n);
    }
  }

 private:
  boost::beast::flat_buffer* buf_ = nullptr;
  std::string_view bytes_;
};

// One kept-alive connection. Its owner is the transfer it carries, or nobody while it is idle in
// its destination's pool. Lives on the client's worker.
//
// On a worker whose reactor runs on its own thread, a connection holds no reading storage while
// it waits: it waits for the socket to be readable and then reads into its transport's one
// reading buffer, and what the parser leaves of a read (a head cut between two reads) goes to its
// own buffer, which the next read then fills. So a stream held open at a slow engine, and an idle
// connection of the pool, cost no read's worth of memory each. Elsewhere (a strand over a pool of
// threads, where a readiness event may come between a read that found nothing and the wait that
// follows it) the read is posted into its own buffer.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(const asio::any_io_executor& ex, std::weak_ptr<PlainTransport> tr, Destination* d, char* reading_buffer)
      : sock(ex), transport(std::move(tr)), dest(d), shared_buf(reading_buffer) {}

  tcp::socket sock;
  boost::beast::flat_buffer buf;
  std::weak_ptr<PlainTransport> transport;
  Destination* dest;  // valid while the transport lives
  // The transport's reading buffer (kReadSize), valid while the transport lives; null when the
  // read is posted into `buf`.
  char* shared_buf;
  PlainTransfer* owner = nullptr;
  bool reading = false;  // a read (or a wait for one) is posted
  bool closed = false;
  bool short_read = false;  // the last read took less than it asked for
  runtime::Instant idle_since;
  std::string head;  // the request head being written, kept for the next one

  // Posts the connection's read unless one is posted; `read_empty`: the socket was just read empty
  // and its note cleared, so the read waits for readiness without a look at the note.
  void read(bool read_empty = false);
  void on_read(error_code ec, std::size_t n);
  // The socket may be readable: reads until it is empty or the transfer wants no more bytes now.
  void on_readable(error_code ec);
  void await_readable();
  // A read (or a wait for one) ended: the transport, or null when nothing is to be done with what
  // came (the connection closed, or its transport is gone).
  std::shared_ptr<PlainTransport> end_read();
  // Whether it ended while the connection was idle, which ends the connection.
  bool ended_idle(PlainTransport& tr);
  void close() {
    if (closed) return;
    closed = true;
    error_code ig;
    sock.close(ig);
  }
};

// One origin ("http://host:port") and its idle connections.
struct Destination {
  std::string origin;
  std::string host;        // to resolve: a name, or an address without brackets
  std::string port_text;   // "80" when the URL names none
  std::uint16_t port = 80;
  std::string host_field;  // the Host field's value
  bool has_userinfo = false;  // the origin holds a "user:password@"
  std::vector<tcp::endpoint> endpoints;
  bool fixed = false;      // the host is an address: its endpoint never changes
  runtime::Instant resolved_at;
  std::vector<std::shared_ptr<Conn>> idle;  // the most recently used last
};

// Where one reply stands: its head, parsed once it is all in, then its body's framing. A chunked
// body is the transfer's own decoder's; one of a declared length, or one that ends with the
// connection, is counted here.
struct ReplyParser {
  explicit ReplyParser(bool to_head_request) : to_head(to_head_request) {}
  HeadParser parser{HeadParser::Kind::reply, kHeadLimit};
  const bool to_head;  // the reply to a HEAD request, which has no body
  bool head_in = false;
  BodyFraming framing = BodyFraming::none;
  std::uint64_t left = 0;  // a declared body's bytes still to come
  bool done = false;       // the reply is whole

  const Head& head() const { return parser.head(); }
  bool keep_alive() const { return head().keep_alive() && framing != BodyFraming::to_end; }
  // The head at the front of `bytes` once it is in: its fields into `out`.
  HeadError parse_head(std::string_view bytes, std::vector<HeaderRef>& fields, Headers& out);
};

struct PlainTransfer final : Transfer {
  PlainTransfer(std::shared_ptr<PlainTransport> tr, std::string u);
  ~PlainTransfer() override;

  void resume() override;
  void abort(std::optional<ClientError> err) override { fail(std::move(err)); }

  // The steps, each on the worker.
  void begin();
  void open_connection();
  void connect(const std::vector<tcp::endpoint>& endpoints);
  void on_connected(const std::shared_ptr<Conn>& c, error_code ec);
  void write_request();
  void on_write_error(error_code ec);
  // A read of `n` bytes ended (or failed with `ec`); `in` holds what the parser has yet to take.
  // True when the next bytes are wanted now.
  bool on_read(error_code ec, std::size_t n, Unparsed& in);
  // A parser for the next reply head, and no chunked body yet.
  void new_reply();
  bool parse(Unparsed& in);
  // Hands what was parsed to the reader; holds the body back while the reader is behind.
  void deliver();
  // In one step under the lock, with one wake of the reader: the head is complete (`head`),
  // what was parsed of the body, and the reply's end (`end`).
  void publish(bool head, bool end);
  // The reply is whole; `clean`: no byte came after it. The connection goes back to the pool
  // (or is closed) before the reader learns of the end.
  void end_transfer(bool clean);
  void complete(bool clean);
  void fail(std::optional<ClientError> err);
  bool can_retry() const;
  void retry();
  // The request's body and fields, once it is written whole and the reply's head is in: nothing
  // sends it again then, and a reply held open for long keeps none of it.
  void let_go_of_request();
  void release_conn(bool keep);
  // The largest two body strings (within the limit) and the fields' storage, to the shelf.
  void give_back_storage();
  void format_head(std::string& out) const;
  ClientError io_error(std::string what, error_code ec) const;
  std::shared_ptr<PlainTransfer> self() { return std::static_pointer_cast<PlainTransfer>(shared_from_this()); }

  std::shared_ptr<PlainTransport> transport;
  Destination* dest = nullptr;
  std::shared_ptr<Conn> conn;

  // The request.
  std::string method;
  std::string_view target;     // into `url`, or `target_text`
  std::string target_text;     // the target when it differs from the URL's text
  std::string_view userinfo;   // into `url`
  bool has_userinfo = false;
  Headers req_headers;
  std::optional<std::string> body;
  std::shared_ptr<const std::string> shared_body;
  BodyProducer producer;
  std::optional<std::string> declared_length;  // the caller's Content-Length of a streamed body
  bool sends_body = false;      // a Content-Length or a chunked body goes out
  bool is_head = false;
  bool producer_started = false;  // a piece was taken from the producer: no retry any more
  bool request_sent = false;      // the whole request is written
  // Why the request could not be written whole, while the read may still find a reply.
  std::optional<ClientError> write_failure;
  bool pump_running = false;
  asio::cancellation_signal stop_pump;

  // The reply.
  std::optional<ReplyParser> parser;
  // The body's chunks, once the head said the body is chunked.
  std::optional<ChunkedBody> chunks;
  std::string incoming;  // body bytes parsed and not yet handed to the reader
  std::uint64_t reply_bytes = 0;
  bool reused = false;   // the connection came from the pool
  bool retried = false;
  bool ended = false;    // on the worker: complete() or fail() ran
};

// What ended transfers leave for the next ones: the storage of their body bytes and of their reply
// fields. A transfer gives it back as its last holder lets go of it (its reader, on whatever
// thread), so the buffers its reader still held when the connection went back to the pool come
// back too; the next transfer, on the worker, takes it.
//
// Storage given back on the worker itself (a reader on the client's own worker, as the serving
// proxy's is) goes on a list only the worker touches, without a lock; storage given back on
// another thread goes on the locked one.
class StorageShelf {
 public:
  struct Storage {
    std::string read_into;  // the one the next bytes are read into
    std::string spare;      // the one that takes over once the reader has the first
    Headers headers;        // no fields, room for an engine's reply head
  };
  // `worker`: the client's worker, a serial executor (one thread's, or a strand).
  explicit StorageShelf(const asio::any_io_executor& worker) : worker_(worker) {}
  void give_back(Storage s);
  // Empty storage when none is kept. On the worker.
  Storage take();

 private:
  // Whether this thread runs the worker now: only then is `own_` touched.
  bool on_worker() const noexcept;

  const asio::any_io_executor worker_;
  std::vector<Storage> own_;  // the worker's alone
  std::mutex mu_;
  std::vector<Storage> kept_;  // the last given back last
};

class PlainTransport final : public Transport, public std::enable_shared_from_this<PlainTransport> {
 public:
  explicit PlainTransport(std::shared_ptr<Core> c)
      : core(std::move(c)),
        // The reactor's note is cleared only by a handler that runs on the reactor's own thread,
        // which a runtime's worker is (and a strand over a pool of threads is not).
        read_note(core->strand.target<asio::strand<asio::any_io_executor>>() == nullptr),
        shelf(core->strand) {}
  ~PlainTransport() override {
    // Closed on the worker, where their reads may be completing now.
    std::vector<std::shared_ptr<Conn>> conns;
    for (auto& [origin, d] : destinations) {
      for (auto& c : d->idle) conns.push_back(std::move(c));
    }
    if (!conns.empty()) {
      asio::post(core->strand, [conns = std::move(conns)] {
        for (const auto& c : conns) c->close();
      });
    }
  }

  asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest req) override;

  // The destination of the URL's origin, made on first use; null for a host or port that is not
  // valid.
  Destination* destination(const UrlView& u);
  // The URL's parts, and its destination when it names one: the destination of the request
  // before, known by its origin alone without splitting the authority again or looking it up
  // (the local engine's requests, one after the other). Only the path, query and userinfo of a
  // URL split so are set.
  std::optional<UrlView> split(std::string_view url, Destination*& dest);
  // An idle connection to the destination, or null.
  std::shared_ptr<Conn> take_idle(Destination& d);
  // Keeps the connection for the next transfer.
  void keep(std::shared_ptr<Conn> c);
  // A connection ended while idle.
  void drop_idle(Conn& c);

  // The reading buffer of this transport's connections (see Conn), made on first use; null
  // when each connection reads into its own.
  char* reading_buffer();

  const std::shared_ptr<Core> core;
  const bool read_note;
  StorageShelf shelf;
  // A reply head's fields as the parser gives them, before they go to the transfer's headers:
  // one list for the transport's connections, which parse on its worker one at a time.
  std::vector<HeaderRef> head_fields;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Destination>, Hash, std::equal_to<>> destinations;
  std::size_t idle_count = 0;
  Destination* last_ = nullptr;  // the destination the last request went to
  std::unique_ptr<char[]> reading_buffer_;
};

// ---- small helpers ----

bool valid_target_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    error_code ec;
    asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec;
  }
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

// RFC 3986's removal of "." and ".." segments, as curl does to a URL's path.
std::string without_dot_segments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      const auto next = path.find('/', 1);
      const auto seg = path.substr(0, next);
      out.append(seg);
      path.remove_prefix(seg.size());
    }
  }
  return out;
}

bool has_dot_segment(std::string_view path) {
  // A dot segment begins the path or follows a '/'; most paths have neither.
  if (!path.starts_with('.') && path.find("/.") == std::string_view::npos) return false;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto seg = path.substr(0, slash);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The Authorization value for a URL's "user:password@", as curl sends it.
std::string basic_authorization(std::string_view userinfo) {
  const auto colon = userinfo.find(':');
  std::string plain = percent_decoded(userinfo.substr(0, colon));
  plain += ':';
  if (colon != std::string_view::npos) plain += percent_decoded(userinfo.substr(colon + 1));
  std::string out((plain.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

struct Running {
  explicit Running(bool& f) : flag(f) { flag = true; }
  ~Running() { flag = false; }
  bool& flag;
};

// ---- the reply parser ----

HeadError ReplyParser::parse_head(std::string_view bytes, std::vector<HeaderRef>& fields, Headers& out) {
  // A folded value is copied into `out` before this storage goes.
  char folded_room[512];
  std::pmr::monotonic_buffer_resource folded(folded_room, sizeof folded_room);
  const HeadError e = parser.parse(bytes, fields, folded);
  if (e != HeadError::none) return e;
  head_in = true;
  framing = reply_framing(head(), to_head);
  if (framing == BodyFraming::length) left = *head().content_length;
  done = framing == BodyFraming::none;
  const int code = head().status;
  if (code >= 100 && code < 200 && code != 101) return e;  // an interim reply: its fields say nothing
  out.clear();
  // An engine's reply head (a handful of fields) without growing on the way; a longer one grows
  // it once, and the shelf keeps the grown storage for the next transfers.
  out.reserve(std::max<std::size_t>(8, fields.size()));
  for (const HeaderRef& f : fields) out.add(std::string(f.name), std::string(f.value));
  return e;
}

// ---- connections ----

void Conn::read(bool read_empty) {
  if (reading || closed) return;
  reading = true;
  if (shared_buf == nullptr) {
    sock.async_read_some(buf.prepare(kReadSize),
                         [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); });
    return;
  }
  // Bytes may be waiting already (a readiness event came since the last read that found none):
  // a wait would miss them, so the read comes first.
  if (!read_empty && may_be_readable(sock)) {
    asio::post(sock.get_executor(), [self = shared_from_this()] { self->on_readable({}); });
    return;
  }
  await_readable();
}

void Conn::await_readable() {
  wait_readable_quietly(sock, [self = shared_from_this()](error_code ec) { self->on_readable(ec); });
}

std::shared_ptr<PlainTransport> Conn::end_read() {
  reading = false;
  if (closed) return nullptr;
  auto tr = transport.lock();
  if (!tr) close();
  return tr;
}

bool Conn::ended_idle(PlainTransport& tr) {
  if (owner != nullptr) return false;
  // Anything at all while idle ends the connection: the far end closed or reset it, or sent
  // bytes that answer no request.
  tr.drop_idle(*this);
  return true;
}

void Conn::on_read(error_code ec, std::size_t n) {
  auto tr = end_read();
  if (!tr || ended_idle(*tr)) return;
  if (!ec) buf.commit(n);
  short_read = !ec && n < kReadSize;
  // Held while the reply is handled: once the transfer is marked done its reader may drop it on
  // its own thread, and the worker still has the transfer's last steps to run.
  std::shared_ptr<PlainTransfer> t = owner->self();
  Unparsed in(buf);
  if (t->on_read(ec, n, in)) read();
}

void Conn::on_readable(error_code wait_ec) {
  auto tr = end_read();
  if (!tr) return;
  for (;;) {
    error_code ec = wait_ec;
    std::size_t n = 0;
    // Into the connection's own buffer only after the bytes the parser left there.
    const bool into_own = buf.size() > 0;
    if (!ec) {
      n = sock.read_some(into_own ? buf.prepare(kReadSize) : asio::buffer(shared_buf, kReadSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Read empty right after a recv of our own: the wait ends with the next readiness event.
        note_read_empty(sock);
        reading = true;
        await_readable();
        return;
      }
    }
    if (ended_idle(*tr)) return;
    short_read = !ec && n < kReadSize;
    std::shared_ptr<PlainTransfer> t = owner->self();  // held as in on_read
    if (!ec && into_own) buf.commit(n);
    Unparsed own(buf);
    Unparsed shared(std::string_view(shared_buf, ec || into_own ? 0 : n));
    Unparsed& in = into_own ? own : shared;
    const bool more = t->on_read(ec, n, in);
    if (closed || owner != t.get()) return;
    // What the parser left of the shared buffer waits in the connection's own for the next bytes.
    if (!into_own && in.size() > 0) buf.commit(asio::buffer_copy(buf.prepare(in.size()), in.data()));
    if (!more) return;
    wait_ec = {};
  }
}

// ---- the transport ----

Destination* PlainTransport::destination(const UrlView& u) {
  if (auto it = destinations.find(u.origin); it != destinations.end()) return it->second.get();
  if (!valid_host(u.host)) return nullptr;
  unsigned port = 80;
  if (!u.port.empty()) {
    auto [end, ec] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), port);
    if (ec != std::errc() || end != u.port.data() + u.port.size() || port == 0 || port > 65535) return nullptr;
  }
  auto d = std::make_unique<Destination>();
  d->origin = std::string(u.origin);
  d->port = static_cast<std::uint16_t>(port);
  d->port_text = std::to_string(port);
  const bool bracketed = u.host.front() == '[';
  d->host = std::string(bracketed ? u.host.substr(1, u.host.size() - 2) : u.host);
  d->host_field = std::string(u.host);
  if (port != 80) d->host_field += ":" + d->port_text;
  d->has_userinfo = u.has_userinfo;
  error_code ec;
  auto address = asio::ip::make_address(d->host, ec);
  if (!ec) {
    d->fixed = true;
    d->endpoints.emplace_back(address, d->port);
  } else if (is_localhost_name(d->host)) {
    // Counted as loopback (plain http allowed, no proxy), so it must reach only this computer.
    d->fixed = true;
    d->endpoints.emplace_back(asio::ip::address_v4::loopback(), d->port);
    d->endpoints.emplace_back(asio::ip::address_v6::loopback(), d->port);
  }
  Destination* out = d.get();
  destinations.emplace(d->origin, std::move(d));
  return out;
}

std::shared_ptr<Conn> PlainTransport::take_idle(Destination& d) {
  const runtime::Instant now = core->clock().now();
  while (!d.idle.empty()) {
    std::shared_ptr<Conn> c = std::move(d.idle.back());
    d.idle.pop_back();
    --idle_count;
    if (!c->closed && now - c->idle_since < kIdleReuseLimit) return c;
    c->close();
  }
  return nullptr;
}

void PlainTransport::keep(std::shared_ptr<Conn> c) {
  Destination& d = *c->dest;
  if (idle_count >= kKeptConnections) {
    // The least recently used one of this destination goes.
    if (!d.idle.empty()) {
      d.idle.front()->close();
      d.idle.erase(d.idle.begin());
      --idle_count;
    } else {
      c->close();
      return;
    }
  }
  c->idle_since = core->clock().now();
  // The reply ended with a read that left the socket empty, and this runs in that read's
  // completion: the idle read waits for the next readiness event without a recv of its own (see
  // read_note.hpp). Not done within a reply: an end of stream that came with its last bytes
  // would be lost to the edge-triggered reactor, where an idle connection that lost one is only
  // found out by the next request (which is then sent again).
  const bool read_empty = read_note && c->short_read;
  if (read_empty) note_read_empty(c->sock);
  c->read(read_empty);
  d.idle.push_back(std::move(c));
  ++idle_count;
}

void PlainTransport::drop_idle(Conn& c) {
  c.close();
  auto& idle = c.dest->idle;
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (it->get() == &c) {
      idle.erase(it);
      --idle_count;
      return;
    }
  }
}

std::optional<UrlView> PlainTransport::split(std::string_view url, Destination*& dest) {
  dest = nullptr;
  if (last_ != nullptr && !last_->has_userinfo && url.starts_with(last_->origin)) {
    // The authority ends where the origin does: the same origin, so the same destination.
    const std::size_t end = last_->origin.size();
    if (end == url.size() || url[end] == '/' || url[end] == '?' || url[end] == '#') {
      UrlView u;
      u.origin = url.substr(0, end);
      split_url_rest(u, url.substr(end));
      dest = last_;
      return u;
    }
  }
  auto u = split_url(url);
  if (u && !scheme_is(*u, "http")) u.reset();
  return u;
}

asio::awaitable<Result<ClientResponse, ClientError>> PlainTransport::send(ClientRequest req) {
  auto t = std::make_shared<PlainTransfer>(shared_from_this(), std::move(req.url));
  Destination* known = nullptr;
  auto u = split(t->url, known);
  bool valid = u.has_value();
  if (valid) {
    for (char c : std::string_view(u->path)) valid = valid && valid_target_byte(c);
    for (char c : std::string_view(u->query)) valid = valid && valid_target_byte(c);
  }
  if (valid) t->dest = known ? known : destination(*u);
  if (!t->dest) return failed(t->make_error(ErrorKind::other, {"unsupported or invalid URL"}));
  last_ = t->dest;
  // The request target: the URL's own text unless its path needs a change.
  if (u->path.empty() || has_dot_segment(u->path)) {
    t->target_text = u->path.empty() ? std::string("/") : without_dot_segments(u->path);
    if (t->target_text.empty()) t->target_text = "/";
    if (u->has_query) t->target_text.append("?").append(u->query);
    t->target = t->target_text;
  } else {
    t->target = std::string_view(u->path.data(), u->path.size() + (u->has_query ? u->query.size() + 1 : 0));
  }
  t->has_userinfo = u->has_userinfo && !u->userinfo.empty();
  t->userinfo = u->userinfo;

  t->method = req.method.empty() ? "GET" : std::move(req.method);
  t->is_head = t->method == "HEAD";
  const bool has_body = req.body || req.shared_body || req.body_stream;
  if (req.body) {
    t->body = std::move(req.body);
  } else if (req.shared_body) {
    t->shared_body = std::move(req.shared_body);
  } else if (req.body_stream) {
    t->producer = std::move(req.body_stream);
    if (auto cl = req.headers.get("content-length")) t->declared_length = std::string(*cl);
  }
  t->sends_body = has_body || t->method == "POST" || t->method == "PUT" || t->method == "PATCH";
  t->req_headers = std::move(req.headers);
  t->start_limits(req);

  t->begin();
  return await_head(std::move(t));
}

// ---- one transfer ----

PlainTransfer::PlainTransfer(std::shared_ptr<PlainTransport> tr, std::string u)
    : Transfer(tr->core, std::move(u)), transport(std::move(tr)) {
  StorageShelf::Storage s = transport->shelf.take();
  incoming = std::move(s.read_into);
  spare = std::move(s.spare);  // nobody else holds the transfer yet
  headers = std::move(s.headers);
}

PlainTransfer::~PlainTransfer() {
  give_back_storage();
  // Only when every holder was dropped unrun, once the runtime has stopped.
  if (conn) {
    conn->owner = nullptr;
    conn->close();
  }
  end_limits();
}

void PlainTransfer::begin() {
  if (auto c = transport->take_idle(*dest)) {
    reused = true;
    connected = true;
    conn = std::move(c);
    conn->owner = this;
    write_request();
    return;
  }
  open_connection();
}

void PlainTransfer::open_connection() {
  const runtime::Instant now = core->clock().now();
  if (dest->fixed || (!dest->endpoints.empty() && now - dest->resolved_at < kNameLifetime)) {
    connect(dest->endpoints);
    return;
  }
  auto resolver = std::make_shared<tcp::resolver>(core->strand);
  auto self = std::static_pointer_cast<PlainTransfer>(shared_from_this());
  resolver->async_resolve(dest->host, dest->port_text,
                          [self, resolver](error_code ec, const tcp::resolver::results_type& found) {
                            if (self->ended) return;
                            if (ec || found.empty()) {
                              self->fail(self->make_error(
                                  ErrorKind::name_not_resolved,
                                  {"dns error: failed to lookup address information: " +
                                   (ec ? ec.message() : std::string("no address"))}));
                              return;
                            }
                            self->dest->endpoints.clear();
                            for (const auto& e : found) self->dest->endpoints.push_back(e.endpoint());
                            self->dest->resolved_at = self->core->clock().now();
                            self->connect(self->dest->endpoints);
                          });
}

char* PlainTransport::reading_buffer() {
  if (!read_note) return nullptr;
  if (!reading_buffer_) reading_buffer_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  return reading_buffer_.get();
}

void PlainTransfer::connect(const std::vector<tcp::endpoint>& endpoints) {
  auto c = std::make_shared<Conn>(core->strand, transport, dest, transport->reading_buffer());
  conn = c;
  c->owner = this;
  auto self = std::static_pointer_cast<PlainTransfer>(shared_from_this());
  asio::async_connect(c->sock, endpoints, [self, c](error_code ec, const tcp::endpoint&) {
    self->on_connected(c, ec);
  });
}

void PlainTransfer::on_connected(const std::shared_ptr<Conn>& c, error_code ec) {
  if (ended || conn != c) return;
  if (ec) {
    const int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
    std::vector<std::string> causes{"tcp connect error: could not connect to " + dest->host_field};
    if (e != 0) causes.push_back(os_error_text(e));
    fail(make_error(e != 0 ? kind_of_errno(e) : ErrorKind::other, std::move(causes), e));
    return;
  }
  if (core->opts.accept_connection && !core->opts.accept_connection(c->sock.native_handle())) {
    fail(make_error(ErrorKind::connection_refused,
                    {"tcp connect error: the listener at " + dest->host_field + " isn't this account's"}, 0));
    return;
  }
  if (!wait_for_reads_only(c->sock)) {
    fail(make_error(ErrorKind::other, {"tcp connect error: could not keep the connection to " + dest->host_field},
                    0));
    return;
  }
  error_code ig;
  c->sock.set_option(tcp::no_delay(true), ig);
  c->sock.set_option(asio::socket_base::keep_alive(true), ig);
  const int idle = 60, interval = 60;
  ::setsockopt(c->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(c->sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  c->sock.non_blocking(true, ig);  // the request is first written without waiting
  connected = true;
  write_request();
}

void PlainTransfer::format_head(std::string& out) const {
  // Each caller's field is told apart once, by its name's length first: the fields that stand
  // in for the client's defaults, and the framing fields, which are the client's own.
  enum Kind : unsigned char { plain = 0, host = 1, agent = 2, accept = 4, authorization = 8, framing = 16 };
  auto kind_of = [](std::string_view n) -> unsigned {
    switch (n.size()) {
      case 4: return iequals(n, "host") ? host : plain;
      case 6: return iequals(n, "accept") ? accept : plain;
      case 10: return iequals(n, "user-agent") ? agent : plain;
      case 13: return iequals(n, "authorization") ? authorization : plain;
      case 14: return iequals(n, "content-length") ? framing : plain;
      case 17: return iequals(n, "transfer-encoding") ? framing : plain;
      default: return plain;
    }
  };
  unsigned seen = 0;
  for (const auto& h : req_headers) seen |= kind_of(h.name);
  const bool send_agent = !(seen & agent) && core->opts.send_user_agent;
  const std::string basic =
      has_userinfo && !(seen & authorization) ? basic_authorization(userinfo) : std::string();
  const bool memory = !producer;
  char num[24];
  std::optional<std::string_view> length;  // the Content-Length the head carries, if any
  if (memory && sends_body) {
    const std::size_t size = body ? body->size() : shared_body ? shared_body->size() : 0;
    length = std::string_view(num, static_cast<std::size_t>(std::to_chars(num, num + sizeof num, size).ptr - num));
  } else if (!memory && declared_length) {
    length = *declared_length;
  }
  // The head's pieces in order, measured first and then written in place: the head is sized once
  // and each piece costs its copy (this runs for every request).
  auto pieces = [&](auto&& put) {
    put(method);
    put(" ");
    put(target);
    put(" HTTP/1.1\r\n");
    if (!(seen & host)) {
      put("Host: ");
      put(dest->host_field);
      put("\r\n");
    }
    if (send_agent) {
      put("User-Agent: ");
      put(core->user_agent);
      put("\r\n");
    }
    if (!(seen & accept)) put("Accept: */*\r\n");
    if (!basic.empty()) {
      put("Authorization: ");
      put(basic);
      put("\r\n");
    }
    for (const auto& h : req_headers) {
      if ((seen & framing) && kind_of(h.name) == framing) continue;
      put(h.name);
      put(h.value.empty() ? ":" : ": ");
      put(h.value);
      put("\r\n");
    }
    if (length) {
      put("Content-Length: ");
      put(*length);
      put("\r\n");
    } else if (!memory) {
      put("Transfer-Encoding: chunked\r\n");
    }
    put("\r\n");
  };
  std::size_t size = 0;
  pieces([&](std::string_view piece) { size += piece.size(); });
  out.resize(size);
  char* at = out.data();
  pieces([&](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  });
}

ClientError PlainTransfer::io_error(std::string what, error_code ec) const {
  const int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
  std::vector<std::string> causes{std::move(what)};
  if (e != 0) {
    causes.push_back(os_error_text(e));
  } else if (ec) {
    causes.push_back(ec.message());
  }
  return make_error(e != 0 ? kind_of_errno(e) : ErrorKind::other, std::move(causes), e);
}

asio::awaitable<void> pump(std::shared_ptr<PlainTransfer> t, std::shared_ptr<Conn> c);

void PlainTransfer::write_request() {
  std::shared_ptr<Conn> c = conn;
  new_reply();
  format_head(c->head);
  c->read();
  if (producer) {
    // Once its pump runs, a streamed request is not sent again: its pieces may be gone.
    producer_started = true;
    auto self = std::static_pointer_cast<PlainTransfer>(shared_from_this());
    pump_running = true;
    asio::co_spawn(core->strand, pump(self, c), asio::bind_cancellation_slot(stop_pump.slot(), asio::detached));
    return;
  }
  // The head and the body in one gathered write.
  std::array<asio::const_buffer, 2> parts{asio::buffer(c->head), asio::const_buffer()};
  if (body) parts[1] = asio::buffer(*body);
  if (shared_body) parts[1] = asio::buffer(*shared_body);
  const std::size_t total = asio::buffer_size(parts);
  // The socket is in non-blocking mode: a small request goes out in this one call.
  error_code ec;
  std::size_t sent = c->sock.write_some(parts, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec) {
    on_write_error(ec);
    return;
  }
  if (sent == total) {
    request_sent = true;
    return;
  }
  std::array<asio::const_buffer, 2> rest{};
  std::size_t k = 0;
  for (const auto& b : parts) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    rest[k++] = b + sent;
    sent = 0;
  }
  auto self = std::static_pointer_cast<PlainTransfer>(shared_from_this());
  asio::async_write(c->sock, rest, [self, c](error_code wec, std::size_t) {
    if (self->ended || self->conn != c) return;
    if (wec) {
      self->on_write_error(wec);
      return;
    }
    self->request_sent = true;
    self->let_go_of_request();
  });
}

asio::awaitable<void> pump(std::shared_ptr<PlainTransfer> t, std::shared_ptr<Conn> c) {
  Running running(t->pump_running);
  const bool chunked = !t->declared_length;
  error_code ec;
  co_await asio::async_write(c->sock, asio::buffer(c->head), asio::redirect_error(asio::use_awaitable, ec));
  for (;;) {
    if (t->ended || t->conn != c) co_return;
    if (ec) {
      t->on_write_error(ec);
      co_return;
    }
    std::optional<std::string> piece;
    try {
      piece = co_await t->producer();
    } catch (const std::exception& e) {
      if (!t->ended) t->fail(t->make_error(ErrorKind::other, {std::string("request body failed: ") + e.what()}));
      co_return;
    }
    if (t->ended || t->conn != c) co_return;
    if (!piece) {
      if (chunked) {
        co_await asio::async_write(c->sock, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(asio::use_awaitable, ec));
        if (t->ended || t->conn != c) co_return;
        if (ec) {
          t->on_write_error(ec);
          co_return;
        }
      }
      t->request_sent = true;
      co_return;
    }
    if (piece->empty()) continue;
    if (chunked) {
      char line[24];
      auto r = std::to_chars(line, line + sizeof line - 2, piece->size(), 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      std::array<asio::const_buffer, 3> parts{asio::buffer(line, static_cast<std::size_t>(r.ptr + 2 - line)),
                                              asio::buffer(*piece), asio::buffer("\r\n", 2)};
      co_await asio::async_write(c->sock, parts, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(c->sock, asio::buffer(*piece), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

void PlainTransfer::on_write_error(error_code ec) {
  if (ended) return;
  if (reply_bytes == 0 && can_retry()) {
    retry();
    return;
  }
  // The far end may have answered before it stopped reading (a refusal of a large body), also
  // when none of its reply was read yet: the read that is posted takes that reply from what the
  // socket received, and fails with this error when there is none.
  if (!write_failure) write_failure = io_error("error writing the request", ec);
}

bool PlainTransfer::can_retry() const {
  return reused && !retried && reply_bytes == 0 && !producer_started && !head_done;
}

void PlainTransfer::let_go_of_request() {
  if (!request_sent || !head_done) return;
  body.reset();
  shared_body.reset();
  req_headers = Headers();
}

void PlainTransfer::retry() {
  retried = true;
  reused = false;
  connected = false;
  release_conn(false);
  parser.reset();
  chunks.reset();
  headers.clear();
  status = 0;
  request_sent = false;
  write_failure.reset();
  open_connection();
}

bool PlainTransfer::on_read(error_code ec, std::size_t n, Unparsed& in) {
  if (ended) return false;
  if (ec) {
    if (ec == asio::error::eof && parser && parser->head_in && parser->framing == BodyFraming::to_end) {
      // A reply whose body ends with the connection.
      deliver();
      complete(true);
      return false;
    }
    if (reply_bytes == 0 && can_retry()) {
      retry();
      return false;
    }
    if (reply_bytes == 0 && write_failure) {
      fail(std::move(write_failure));
      return false;
    }
    if (ec == asio::error::eof) {
      fail(make_error(ErrorKind::other, {reply_bytes == 0 ? "the connection closed before any reply"
                                                          : "the connection closed before the reply ended"}));
    } else {
      fail(io_error("error reading the reply", ec));
    }
    return false;
  }
  reply_bytes += n;
  // Stamped before the reader can take the bytes: once it has them, whoever drives the clock may
  // move it on, and the idle limit must count from the bytes' arrival, not from a later reading.
  note_activity(core->clock().now());
  return parse(in);
}

void PlainTransfer::new_reply() {
  parser.emplace(is_head);
  chunks.reset();
}

bool PlainTransfer::parse(Unparsed& buf) {
  bool finished = false;
  bool head_now = false;  // this read completed the reply's head
  // What one read brings goes into one string: no more body bytes than the read has. A chunked
  // body's string grows by doubling up to what any one read takes, so that the strings it goes
  // through (and gets back) soon fit the next read instead of growing one read after another,
  // while a stream of short events keeps short strings.
  const std::size_t needed = incoming.size() + buf.size();
  if (incoming.capacity() < needed) {
    std::size_t size = needed;
    if (chunks && needed <= kReadSize) {
      size = std::max(kFirstChunkStorage, std::min(kReadSize, 2 * incoming.capacity()));
      while (size < needed) size *= 2;
    }
    incoming.reserve(size);
  }
  while (buf.size() > 0) {
    if (chunks) {
      const std::size_t used = chunks->decode(buf.view(), incoming);
      buf.consume(used);
      if (chunks->error() != nullptr) {
        if (head_now) set_head_done();  // the reader has the head, and then this error
        fail(make_error(ErrorKind::other, {std::string("invalid reply: ") + chunks->error()}));
        return false;
      }
      finished = chunks->done();
      break;
    }
    if (!parser->head_in) {
      const HeadError e = parser->parse_head(buf.view(), transport->head_fields, headers);
      if (e == HeadError::need_more) break;  // the head's bytes wait where they are for the rest
      if (e != HeadError::none) {
        fail(make_error(ErrorKind::other, {std::string("invalid reply: ") + head_error_text(e)}));
        return false;
      }
      buf.consume(parser->head().size);
      const int code = parser->head().status;
      if (code >= 100 && code < 200 && code != 101) {
        // An interim reply: the real one follows.
        new_reply();
        continue;
      }
      status = code;
      head_now = true;  // the reader learns of it with this read's bytes
      if (parser->framing == BodyFraming::chunked) {
        chunks.emplace();
        continue;
      }
      // A whole reply of a known length comes in one piece for the reader.
      if (parser->framing == BodyFraming::length && parser->left <= read_ahead) {
        incoming.reserve(static_cast<std::size_t>(parser->left));
      }
      if (parser->done) {
        finished = true;
        break;
      }
      continue;
    }
    const std::string_view bytes = buf.view();
    const std::size_t n = parser->framing == BodyFraming::to_end
                              ? bytes.size()
                              : static_cast<std::size_t>(std::min<std::uint64_t>(parser->left, bytes.size()));
    incoming.append(bytes.data(), n);
    buf.consume(n);
    if (parser->framing != BodyFraming::length) continue;
    parser->left -= n;
    if (parser->left == 0) {
      parser->done = true;
      finished = true;
      break;
    }
  }
  if (finished) {
    // Bytes past the reply's end answer nothing: that connection is not used again.
    end_transfer(buf.size() == 0);
    publish(head_now, true);
    if (head_now) let_go_of_request();
    if (pump_running) stop_pump.emit(asio::cancellation_type::terminal);
    return false;
  }
  publish(head_now, false);
  if (head_now) let_go_of_request();
  // Only this worker sets it: read without the lock.
  return !recv_paused;
}

void PlainTransfer::deliver() { publish(false, false); }

void PlainTransfer::publish(bool head, bool end) {
  if (!head && !end && incoming.empty()) return;
  runtime::detail::Wakeups wakes;  // the reader is resumed once the lock is let go
  std::lock_guard lk(mu);
  if (head) head_done = true;
  if (!incoming.empty()) {
    if (buffered.empty()) {
      buffered.swap(incoming);
      // The next read goes into the larger of the empty strings at hand.
      if (incoming.capacity() < spare.capacity()) incoming.swap(spare);
    } else {
      buffered.append(incoming);
      incoming.clear();
    }
    if (buffered.size() > read_ahead) recv_paused = true;
  }
  if (end && !done) {
    // The reader may not be behind any more once the body is whole.
    recv_paused = false;
    done = true;
    finished.store(true, std::memory_order_release);
  }
  wake_locked(wakes);
}

void PlainTransfer::end_transfer(bool clean) {
  ended = true;
  release_conn(parser->keep_alive() && request_sent && clean);
  end_limits();
}

void PlainTransfer::complete(bool clean) {
  end_transfer(clean);
  publish(false, true);
  if (pump_running) stop_pump.emit(asio::cancellation_type::terminal);
}

void PlainTransfer::fail(std::optional<ClientError> err) {
  if (ended) return;
  ended = true;
  if (conn) release_conn(false);
  end_limits();
  mark_done(std::move(err));
  if (pump_running) stop_pump.emit(asio::cancellation_type::terminal);
}

void PlainTransfer::release_conn(bool keep) {
  if (!conn) return;
  std::shared_ptr<Conn> c = std::move(conn);
  c->owner = nullptr;
  if (keep) {
    transport->keep(std::move(c));
  } else {
    c->close();
  }
}

void PlainTransfer::give_back_storage() {
  // The last holder is letting go: nothing else touches these any more.
  std::string* strings[3] = {&incoming, &buffered, &spare};
  std::sort(std::begin(strings), std::end(strings),
            [](const std::string* a, const std::string* b) { return a->capacity() > b->capacity(); });
  StorageShelf::Storage s;
  for (std::string* str : strings) {
    if (str->capacity() <= std::string().capacity() || str->capacity() > kKeptBodyStorage) continue;
    str->clear();
    (s.read_into.capacity() <= std::string().capacity() ? s.read_into : s.spare).swap(*str);
    if (s.spare.capacity() > std::string().capacity()) break;
  }
  headers.clear();
  s.headers = std::move(headers);
  transport->shelf.give_back(std::move(s));
}

bool StorageShelf::on_worker() const noexcept {
  if (const auto* ex = worker_.target<asio::io_context::executor_type>()) return ex->running_in_this_thread();
  if (const auto* strand = worker_.target<asio::strand<asio::any_io_executor>>()) {
    return strand->running_in_this_thread();
  }
  return false;
}

void StorageShelf::give_back(Storage s) {
  if (on_worker()) {
    if (own_.size() < kKeptStorage) own_.push_back(std::move(s));
    return;
  }
  std::lock_guard lk(mu_);
  if (kept_.size() < kKeptStorage) kept_.push_back(std::move(s));
}

StorageShelf::Storage StorageShelf::take() {
  if (!own_.empty()) {
    Storage s = std::move(own_.back());
    own_.pop_back();
    return s;
  }
  std::lock_guard lk(mu_);
  if (kept_.empty()) return {};
  Storage s = std::move(kept_.back());
  kept_.pop_back();
  return s;
}

void PlainTransfer::resume() {
  {
    std::lock_guard lk(mu);
    resume_asked = false;
    recv_paused = false;
  }
  if (ended || !conn) return;
  note_resumed(core->clock().now());
  conn->read();
}

}  // namespace

std::shared_ptr<Transport> new_plain_transport(std::shared_ptr<Core> core) {
  return std::make_shared<PlainTransport>(std::move(core));
}

}  // namespace vurn_core::http::detail
