/*
 * Implements the session over one TCP or TLS link to a router. open tries the configured endpoints
 * in order under one deadline; attempt connects and runs the Init and Open exchange, and its
 * result moves into a Core. From then on a read loop and an on-demand write loop run on the Core's
 * strand, while puts, subscriptions and the upkeep task may come from other threads and meet them
 * under mu_. ClientSession owns the Core and the upkeep task, and ends both on close or
 * destruction.
 */
#include "core/transport/zenoh/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/foundation/log.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/transport/zenoh/codec.hpp"
#include "core/transport/zenoh/keyexpr.hpp"

namespace vurn_core::transport::zenoh::client {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* kTarget = "vurn_core::transport::zenoh";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Our batch proposal: the largest a stream link carries.
constexpr std::uint16_t kBatch = codec::kDefaultBatch;
// A router that lowers the batch size below this cannot carry our messages sensibly.
constexpr std::uint16_t kMinBatch = 64;

// ---- locators

struct Locator {
  std::string scheme;
  std::string host;
  std::string port;
};

// Splits "scheme/host:port" and drops what follows '?' or '#'. For "tcp/[::1]:7447?x=1" the rest
// is cut to "[::1]:7447", the bracket closes at index 4, the host is "::1" and the port "7447".
// The brackets keep the colons of an IPv6 address apart from the one before the port.
Result<Locator, std::string> parse_locator(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail(std::string("invalid locator"));
  Locator loc;
  loc.scheme = std::string(text.substr(0, slash));
  if (loc.scheme != "tcp" && loc.scheme != "tls") {
    return fail(fmt::format("unsupported locator scheme `{}`", loc.scheme));
  }
  std::string_view rest = text.substr(slash + 1);
  // When neither character is there, find_first_of gives npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find_first_of("?#"));  // endpoint metadata and settings are not used
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return fail(std::string("invalid locator address"));
    }
    loc.host = std::string(rest.substr(1, close - 1));
    port = rest.substr(close + 2);
  } else {
    // Without brackets the last colon divides host and port.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail(std::string("invalid locator address: no port"));
    loc.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  }
  unsigned value = 0;
  // At most five digits are let through, so the sum below stays under 100000 and cannot overflow
  // before its range check.
  if (port.empty() || port.size() > 5) return fail(std::string("invalid locator port"));
  for (char c : port) {
    if (c < '0' || c > '9') return fail(std::string("invalid locator port"));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535 || loc.host.empty()) return fail(std::string("invalid locator address"));
  loc.port = std::string(port);
  return loc;
}

// ---- links

class Link {
 public:
  virtual ~Link() = default;
  // Writes all the bytes or returns an error. The caller keeps the bytes alive until it finishes
  // and starts no second write meanwhile, or the two could interleave on the stream.
  virtual asio::awaitable<error_code> write(std::string_view bytes) = 0;
  // Fills exactly n bytes or returns an error; an end of stream before that is reported as eof.
  virtual asio::awaitable<error_code> read(char* dst, std::size_t n) = 0;
  virtual void close() = 0;
};

// A TCP stream or a TLS stream over one (with the TLS context it needs).
template <class Stream>
class StreamLink final : public Link {
 public:
  explicit StreamLink(tcp::socket s)
    requires std::is_same_v<Stream, tcp::socket>
      : stream_(std::move(s)) {}
  StreamLink(std::unique_ptr<ssl::context> ctx, tcp::socket s)
    requires(!std::is_same_v<Stream, tcp::socket>)
      : ctx_(std::move(ctx)), stream_(std::move(s), *ctx_) {}

  Stream& stream() { return stream_; }
  asio::awaitable<error_code> write(std::string_view b) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(b.data(), b.size()), kTuple);
    co_return ec;
  }
  asio::awaitable<error_code> read(char* dst, std::size_t n) override {
    auto [ec, got] = co_await asio::async_read(stream_, asio::buffer(dst, n), kTuple);
    co_return ec;
  }
  void close() override {
    error_code ignored;
    // Closing the socket makes a pending read or write finish with operation_aborted, which is how
    // a waiting loop gets to end. Closing twice does no harm, since the error is ignored.
    stream_.lowest_layer().close(ignored);
  }

 private:
  // Declared before stream_ because members are built in this order and the TLS stream is built
  // from the context. Stays null for plain TCP.
  std::unique_ptr<ssl::context> ctx_;
  Stream stream_;
};

using TcpLink = StreamLink<tcp::socket>;
using TlsLink = StreamLink<ssl::stream<tcp::socket>>;

// An operation that ended as aborted because the waiting task is being cancelled: unwind (so a
// time limit on the open reports itself) instead of returning an error.
asio::awaitable<void> unwind_if_cancelled(const error_code& ec) {
  if (ec != asio::error::operation_aborted) co_return;
  auto cs = co_await asio::this_coro::cancellation_state;
  // Only a cancelled task unwinds. The same error code also comes from a socket that was closed
  // under the operation, and then the caller goes on to return it as an ordinary failure.
  if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

// Resolves the host, connects to the first address that answers and, for "tls", completes a
// verified handshake before the link is handed out. An early return closes the socket through its
// destructor.
asio::awaitable<Result<std::unique_ptr<Link>, std::string>> connect_link(const asio::any_io_executor& ex,
                                                                       const Locator& loc,
                                                                       const config::Config& cfg) {
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(loc.host, loc.port, kTuple);
  co_await unwind_if_cancelled(rec);
  if (rec) co_return fail(fmt::format("cannot resolve {}: {}", loc.host, rec.message()));
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
  co_await unwind_if_cancelled(cec);
  if (cec) co_return fail(cec.message());
  error_code ignored;
  // Turns off Nagle's algorithm so that small batches, such as a keep-alive, are not held back to
  // be merged with later ones. The link works without it, so a failure is ignored.
  sock.set_option(tcp::no_delay(true), ignored);
  if (loc.scheme == "tcp") co_return std::unique_ptr<Link>(std::make_unique<TcpLink>(std::move(sock)));

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  // A configured CA file is added to the system's default roots and does not replace them. Unlike
  // the defaults, it has to load, or the connection fails.
  if (cfg.root_ca_certificate) {
    ctx->load_verify_file(*cfg.root_ca_certificate, ec);
    if (ec) co_return fail(fmt::format("cannot load the root CA certificate {}", *cfg.root_ca_certificate));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  auto link = std::make_unique<TlsLink>(std::move(ctx), std::move(sock));
  // The name checks are set on this connection's SSL object and must be in place before the
  // handshake, which is where the certificate is verified. Both pointers belong to the link and
  // are not freed here.
  SSL* s = link->stream().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  error_code not_ip;
  asio::ip::make_address(loc.host, not_ip);
  // An address literal is compared with the IP entries of the certificate and sends no server
  // name, as that extension carries host names only. A host name is sent as the server name and
  // matched with the certificate's names, without partial wildcards such as "a*.example.com".
  if (!not_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, loc.host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, loc.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, loc.host.c_str(), 0);
  }
  auto [hec] = co_await link->stream().async_handshake(ssl::stream_base::client, kTuple);
  co_await unwind_if_cancelled(hec);
  if (hec) {
    // A rejected certificate is reported with its own reason, which says more than the general
    // handshake error.
    const long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK) {
      co_return fail(fmt::format("tls handshake failed: {}", X509_verify_cert_error_string(verify)));
    }
    co_return fail(fmt::format("tls handshake failed: {}", hec.message()));
  }
  co_return std::unique_ptr<Link>(std::move(link));
}

// One batch body; errors are texts for the session's log and open failures.
asio::awaitable<Result<std::string, std::string>> read_batch(Link& link, std::size_t max_body) {
  char prefix[2];
  auto ec = co_await link.read(prefix, 2);
  co_await unwind_if_cancelled(ec);
  if (ec == asio::error::eof) co_return fail(std::string("connection closed by the router"));
  if (ec) co_return fail(fmt::format("connection lost: {}", ec.message()));
  // The length comes low byte first: 0x2C 0x01 gives 44 + 256 = 300. The casts stop a char of 0x80
  // or more from being sign-extended.
  const std::size_t n = static_cast<unsigned char>(prefix[0]) | (static_cast<unsigned char>(prefix[1]) << 8);
  // The limit is checked before the body is allocated, so a length outside the agreed batch size
  // costs no memory.
  if (n > max_body) {
    co_return fail(fmt::format("batch of {} bytes is larger than the negotiated {}", n, max_body));
  }
  std::string body(n, '\0');
  if (n > 0) {
    ec = co_await link.read(body.data(), n);
    co_await unwind_if_cancelled(ec);
    if (ec) co_return fail(std::string("connection lost in the middle of a batch"));
  }
  co_return body;
}

std::string random_zid() {
  std::string zid(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(zid.data()), 16) != 1) {
    // Without the system's random source the id still has to differ per open, across every
    // session of the process.
    static std::atomic<std::uint64_t> counter{0};
    // The counter sets two calls apart even when the local variable sits at the same address in
    // both.
    const auto v = counter.fetch_add(1) + reinterpret_cast<std::uintptr_t>(&zid);
    for (int i = 0; i < 8; ++i) zid[i] = static_cast<char>(v >> (8 * i));
  }
  if (zid[15] == 0) zid[15] = 1;  // the most significant byte: the id is non-zero and 16 bytes long
  return zid;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

const char* close_reason(std::uint8_t r) {
  switch (r) {
    case 0: return "generic";
    case 1: return "unsupported";
    case 2: return "invalid";
    case 3: return "too many sessions";
    case 4: return "too many links";
    case 5: return "lease expired";
    case 6: return "unresponsive";
    case 7: return "connection to self";
    default: return "unknown reason";
  }
}

// ---- handshake

struct Established {
  std::unique_ptr<Link> link;
  codec::InitAck init;
  codec::OpenAck open;
  std::uint32_t tx_sn = 0;
};

// Takes the first message of type M from a handshake batch. A Close that comes before it is the
// router's refusal and is reported with its reason; other messages are passed over.
template <class M>
Result<M, std::string> expect_one(const Result<std::vector<codec::TransportMessage>, CoreError>& batch,
                                  const char* what) {
  if (!batch) return fail(fmt::format("malformed {}: {}", what, batch.error()));
  for (const auto& m : *batch) {
    if (const auto* c = std::get_if<codec::Close>(&m)) {
      return fail(fmt::format("the router refused the session ({})", close_reason(c->reason)));
    }
    if (const auto* v = std::get_if<M>(&m)) return *v;
  }
  return fail(fmt::format("the router did not answer with an {}", what));
}

// Runs the handshake on a fresh link: InitSyn, InitAck, OpenSyn, OpenAck, each one awaited before
// the next. The Init pair settles batch size, sequence-number width and authentication, the Open
// pair exchanges leases and first sequence numbers. A failure returns a text, and the link goes
// away with the local that owns it.
asio::awaitable<Result<Established, std::string>> attempt(const Locator& loc, const config::Config& cfg,
                                                          asio::any_io_executor ex, const Options& opts) {
  auto connected = co_await connect_link(ex, loc, cfg);
  if (!connected) co_return fail(std::move(connected).error());
  Established est;
  est.link = std::move(*connected);
  Link& link = *est.link;
  const bool auth = cfg.user.has_value();

  codec::InitSyn syn;
  syn.zid = random_zid();
  syn.usrpwd = auth;
  syn.patch = 1;
  std::string out;
  codec::encode(out, syn);
  if (auto ec = co_await link.write(codec::with_length_prefix(out)); ec) {
    co_await unwind_if_cancelled(ec);
    co_return fail(ec.message());
  }

  // The two length bytes count towards the batch size, so a body may hold two bytes less. Until
  // the router has answered, our own proposal is the limit.
  auto first = co_await read_batch(link, kBatch - 2);
  if (!first) co_return fail(std::move(first).error());
  auto ack = expect_one<codec::InitAck>(codec::decode_batch(*first), "InitAck");
  if (!ack) co_return fail(std::move(ack).error());
  if (ack->version != codec::kVersion) {
    co_return fail(fmt::format("the router speaks protocol version 0x{:02x}, not 0x{:02x}", ack->version,
                               codec::kVersion));
  }
  // The value packs separate two-bit fields, so each is compared alone. Compared as whole numbers,
  // a smaller upper field could hide a lower field that is too large. The router may lower a field
  // but not raise it.
  if ((ack->resolution & 0x03) > (codec::kDefaultResolution & 0x03) ||
      ((ack->resolution >> 2) & 0x03) > ((codec::kDefaultResolution >> 2) & 0x03)) {
    co_return fail(std::string("the router chose a larger sequence-number resolution than offered"));
  }
  if (ack->batch_size < kMinBatch) co_return fail(fmt::format("the router's batch size {} is too small", ack->batch_size));
  if (ack->zid.empty()) co_return fail(std::string("the router sent an empty id"));
  if (auth && !ack->usrpwd_nonce) co_return fail(std::string("the router did not offer user-password authentication"));

  const std::uint32_t mask = codec::sn_mask(ack->resolution);
  codec::OpenSyn open;
  open.lease_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.lease).count());
  // Sequence numbers wrap at the agreed width, so the random start is cut to it. The same number
  // is kept as tx_sn, since the first frame we send has to carry what OpenSyn announced.
  open.initial_sn = random_u64() & mask;
  open.cookie = ack->cookie;
  // The password itself is not sent: the proof carries the user name and an HMAC made with the
  // router's nonce.
  if (auth) open.usrpwd = codec::UsrPwdProof{*cfg.user, codec::usrpwd_hmac(*ack->usrpwd_nonce, cfg.password.value_or(""))};
  out.clear();
  codec::encode(out, open);
  if (auto ec = co_await link.write(codec::with_length_prefix(out)); ec) {
    co_await unwind_if_cancelled(ec);
    co_return fail(ec.message());
  }

  auto second = co_await read_batch(link, ack->batch_size - 2u);
  if (!second) co_return fail(std::move(second).error());
  auto oack = expect_one<codec::OpenAck>(codec::decode_batch(*second), "OpenAck");
  if (!oack) co_return fail(std::move(oack).error());
  if (auth && !oack->auth) co_return fail(std::string("the router did not confirm the authentication"));
  if (oack->lease_ms == 0) co_return fail(std::string("the router announced a lease of zero"));
  // A number above the mask could not occur in this session, and the receive counters start from
  // it.
  if (oack->initial_sn > mask) co_return fail(std::string("the router's initial sequence number is out of range"));
  est.init = std::move(*ack);
  est.open = *oack;
  est.tx_sn = static_cast<std::uint32_t>(open.initial_sn);
  co_return est;
}

// ---- the open session

struct Outgoing {
  std::string bytes;  // with the length prefix
  std::optional<runtime::OneshotSender<bool>> written;
};

// A local subscription. Destroying `tx` ends the receiver's stream, so dropping the entry is all
// it takes to end the subscription.
struct Subscriber {
  std::uint32_t id = 0;
  std::string expr;
  runtime::UnboundedSender<Sample> tx;
};

// The state of an open session, shared by the two loops, the upkeep task and the session object.
// mu_ guards the changing fields and is not held across an await; link_ is used on the strand
// alone. closed_ means our side has finished, link_alive_ that the link can still carry bytes, and
// neither is ever set back. The loops hold a shared pointer, so the Core lives until both have
// ended.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(runtime::Clock& clock, const Options& opts, asio::any_io_executor base, Established est)
      : clock_(clock), opts_(opts), io_(asio::make_strand(base)), link_(std::move(est.link)) {
    remote_zid_ = std::move(est.init.zid);
    remote_router_ = est.init.whatami == codec::WhatAmI::Router;
    // The lease is cut to 2^40 ms, about 35 years, so that a huge value from the router cannot
    // overflow the signed duration. Even in nanoseconds that is about 1.1e18, which fits in 64
    // bits.
    remote_lease_ = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(est.open.lease_ms, std::uint64_t{1} << 40)));
    batch_ = est.init.batch_size;
    mask_ = codec::sn_mask(est.init.resolution);
    mark_first_ = est.init.patch >= 1;
    tx_sn_ = est.tx_sn;
    // The last received number is set to one before the router's first, so that the first message
    // counts as the next one. With a mask of 127 and a first number of 0, this gives 127, and (0 -
    // 127) & 127 is a gap of 1. Both channels start alike.
    const auto before = static_cast<std::uint32_t>((est.open.initial_sn - 1) & mask_);
    rx_last_[0] = before;
    rx_last_[1] = before;
    last_rx_ = last_tx_ = clock_.now();
  }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() { asio::co_spawn(io_, read_loop(shared_from_this()), asio::detached); }

  // Encodes and measures the message before taking mu_, so a large payload does not hold up the
  // loops. Success means the batches are queued, not that they were written.
  Result<void, CoreError> put(const std::string& key, std::string payload) {
    std::string msg;
    codec::Push push;
    push.key = codec::WireExpr{0, key, false};
    push.payload = std::move(payload);
    codec::encode(msg, push);
    if (msg.size() > opts_.max_message) {
      return fail(CoreError::zenoh(fmt::format("a put of {} bytes is larger than the limit", msg.size())));
    }
    std::lock_guard lk(mu_);
    if (closed_) return fail(CoreError::zenoh("session closed"));
    send_locked(msg);  // without a link the put goes nowhere, as with no router
    return {};
  }

  Result<SampleReceiver, CoreError> subscribe(const std::string& expr) {
    auto [tx, rx] = runtime::unbounded_channel<Sample>();
    std::lock_guard lk(mu_);
    if (closed_) return fail(CoreError::zenoh("session closed"));
    const std::uint32_t id = next_sub_++;
    std::string msg;
    codec::encode(msg, codec::DeclareSubscriber{id, codec::WireExpr{0, expr, false}});
    // The declaration is queued and the entry stored under one hold of mu_. on_batch needs the
    // same lock, so samples that the router sends in answer cannot be handled before the
    // subscriber is listed.
    if (link_alive_) {
      send_locked(msg);
      subs_.push_back({id, expr, std::move(tx)});
    }
    // The move is needed: rx is a structured binding, which a return statement does not move by
    // itself.
    return std::move(rx);  // with the link gone the stream ends at once
  }

  std::vector<std::string> routers() const {
    std::lock_guard lk(mu_);
    if (closed_ || !link_alive_ || !remote_router_) return {};
    // The lease is checked against the clock here too, so an expired router is gone from the list
    // even before tick has dropped the link.
    if (clock_.now() - last_rx_ >= remote_lease_) return {};
    return {codec::zid_text(remote_zid_)};
  }

  // Sends the goodbye; the returned receiver reports when it was written (nothing: no link).
  std::optional<runtime::OneshotReceiver<bool>> begin_close() {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    // Set before the goodbye is queued, so no later put can end up behind it. Puts already in the
    // queue are still written first, as the write loop stops for a dead link and not for closed_.
    closed_ = true;
    if (!link_alive_) return std::nullopt;
    auto [tx, rx] = runtime::oneshot<bool>();
    std::string msg;
    codec::encode(msg, codec::Close{});
    queue_locked(Outgoing{codec::with_length_prefix(msg), std::move(tx)});
    return std::move(rx);
  }

  // Drops the link and ends the subscriptions.
  void shut() {
    std::vector<Subscriber> gone;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      link_alive_ = false;
      // The subscribers are swapped into a local, so their channels are destroyed after mu_ has
      // been released and not while it is held.
      gone.swap(subs_);
      out_.clear();
    }
    // Closed on the strand, where the loops use the link. The captured pointer keeps the Core
    // alive until that has run, even if the session object is gone by then.
    asio::post(io_, [self = shared_from_this()] { self->link_->close(); });
  }

  // When tick() has something to do: a keep-alive once nothing was sent for `keep_alive`, or the
  // router's lease once nothing came for it. Sends and receipts only move it later. None once
  // there is nothing left to watch.
  std::optional<runtime::Instant> next_due() const {
    std::lock_guard lk(mu_);
    if (closed_ || !link_alive_) return std::nullopt;
    return std::min(last_tx_ + opts_.keep_alive, last_rx_ + remote_lease_);
  }

  // The keep-alive and lease check; false once there is nothing left to watch.
  bool tick() {
    std::unique_lock lk(mu_);
    if (closed_ || !link_alive_) return false;
    const auto now = clock_.now();
    if (now - last_rx_ >= remote_lease_) {
      // lose_link takes mu_ itself, and a std::mutex must not be locked twice by one thread.
      lk.unlock();
      lose_link("the router's lease expired");
      return false;
    }
    if (now - last_tx_ >= opts_.keep_alive) {
      std::string msg;
      codec::encode(msg, codec::KeepAlive{});
      queue_locked(Outgoing{codec::with_length_prefix(msg), std::nullopt});
    }
    return true;
  }

 private:
  // Puts one network message on the reliable channel. With mu_ held.
  void send_locked(std::string_view msg) {
    if (!link_alive_) return;
    for (auto& b : codec::message_batches(msg, batch_ - 2u, tx_sn_, mask_, mark_first_)) {
      queue_locked(Outgoing{codec::with_length_prefix(b), std::nullopt});
    }
  }

  void queue_locked(Outgoing o) {
    out_.push_back(std::move(o));
    // The time of queueing counts as the last send, so a queued message already puts off the next
    // keep-alive.
    last_tx_ = clock_.now();
    // writing_ is set before the loop has started, so a second message queued meanwhile does not
    // start another. Two loops would write to the stream at the same time.
    if (!writing_) {
      writing_ = true;
      // Posted: starting it here could run it at once on this thread, which holds mu_.
      asio::post(io_, [self = shared_from_this()] { asio::co_spawn(self->io_, write_loop(self), asio::detached); });
    }
  }

  // Writes the queue front to back, one batch at a time, and ends when it is empty or the link is
  // gone. A later queue_locked starts it again.
  static asio::awaitable<void> write_loop(std::shared_ptr<Core> self) {
    for (;;) {
      Outgoing o;
      {
        std::lock_guard lk(self->mu_);
        if (self->out_.empty() || !self->link_alive_) {
          // Cleared under the same lock that saw the queue empty. With a gap between the two, a
          // batch queued in it would find writing_ still true and wait with no loop to send it.
          self->writing_ = false;
          self->out_.clear();
          co_return;
        }
        o = std::move(self->out_.front());
        self->out_.pop_front();
      }
      auto ec = co_await self->link_->write(o.bytes);
      if (o.written) o.written->send(!ec);
      // No return is needed after a failure: lose_link clears link_alive_, and the next pass ends
      // the loop through the check above.
      if (ec) self->lose_link(fmt::format("connection lost: {}", ec.message()));
    }
  }

  // The only reader of the link. It hands over one batch after another and ends on the first read
  // error, malformed batch or Close from the router.
  static asio::awaitable<void> read_loop(std::shared_ptr<Core> self) {
    for (;;) {
      std::size_t max_body = 0;
      {
        std::lock_guard lk(self->mu_);
        if (!self->link_alive_) co_return;
        max_body = self->batch_ - 2u;
      }
      auto batch = co_await read_batch(*self->link_, max_body);
      if (!batch) {
        self->lose_link(batch.error());
        co_return;
      }
      if (auto err = self->on_batch(*batch)) {
        self->lose_link(*err);
        co_return;
      }
    }
  }

  // Ends the link after a failure. The read loop, the write loop and tick can all notice the same
  // loss; the first one does the work and the others return at the check of link_alive_. After our
  // own close the loss is expected and no warning is logged.
  void lose_link(const std::string& why) {
    std::vector<Subscriber> gone;
    {
      std::lock_guard lk(mu_);
      if (!link_alive_) return;
      // Logged before anybody can see the link gone.
      if (!closed_) LOG_WARN(kTarget, "zenoh link dropped", {"error", why});
      link_alive_ = false;
      gone.swap(subs_);
      out_.clear();
    }
    asio::post(io_, [self = shared_from_this()] { self->link_->close(); });
  }

  // Whether a frame or fragment with `sn` on a channel is new; `gap` tells how far it moved.
  bool accept_sn(bool reliable, std::uint32_t sn, std::uint32_t& gap) {
    auto& last = rx_last_[reliable ? 0 : 1];
    // The distance is taken modulo the number range, and the upper half counts as backwards. With
    // a mask of 127 and a last number of 126, sn 1 gives 3 and is new across the wrap, while sn
    // 120 gives 122, more than 63, and is refused. A repeated number gives 0 and is refused too.
    gap = (sn - last) & mask_;
    if (gap == 0 || gap > mask_ / 2) return false;
    last = sn;
    return true;
  }

  // What the link lets go, for whoever reads the debug log: a peer's own faults show up here.
  static void dropped(bool reliable, std::uint32_t sn, std::string_view why) {
    LOG_DEBUG(kTarget, "zenoh message dropped", {"channel", reliable ? "reliable" : "best-effort"}, {"sn", sn},
              {"reason", why});
  }

  // Discards a channel's unfinished message, saying why.
  void drop_partial(bool reliable, std::uint32_t sn, std::string_view why) {
    auto& partial = frag_[reliable ? 0 : 1];
    if (!partial) return;
    partial.reset();
    dropped(reliable, sn, why);
  }

  // Turns a wire key into its full text. Scope 0 means the suffix is the whole key; otherwise the
  // scope is an id the router declared. If id 5 stands for "a/b", then scope 5 with suffix "/c"
  // gives "a/b/c". An unknown id gives nothing, and the caller skips the message.
  std::optional<std::string> resolve(const codec::WireExpr& w) const {
    if (w.scope == 0) return w.suffix;
    if (!w.sender_mapping) return std::nullopt;  // this client declares no key ids of its own
    auto it = remote_keys_.find(w.scope);
    if (it == remote_keys_.end()) return std::nullopt;
    return it->second + w.suffix;
  }

  // Handles one complete network message, with mu_ held by on_batch. A push goes to every
  // subscriber whose expression matches, each getting its own copy; deletions are passed over.
  void on_network(const codec::NetworkMessage& m) {
    if (const auto* p = std::get_if<codec::Push>(&m)) {
      if (p->del) return;
      auto key = resolve(p->key);
      if (!key) return;
      for (auto& s : subs_) {
        if (keyexpr::matches(s.expr, *key)) s.tx.send(Sample{*key, p->payload});
      }
    } else if (const auto* d = std::get_if<codec::DeclareKeyExpr>(&m)) {
      codec::WireExpr w = d->expr;
      // A declaration may build on an id declared earlier. Those ids are the router's own, so the
      // flag is set to make resolve look in remote_keys_.
      w.sender_mapping = true;
      if (auto key = resolve(w)) remote_keys_[d->id] = std::move(*key);
    } else if (const auto* u = std::get_if<codec::UndeclareKeyExpr>(&m)) {
      remote_keys_.erase(u->id);
    }
  }

  // Works through one batch in order and returns a text when the link has to be dropped. It does
  // not call lose_link itself because it holds mu_ until it returns.
  std::optional<std::string> on_batch(std::string_view bytes) {
    auto msgs = codec::decode_batch(bytes);
    if (!msgs) return fmt::format("malformed message from the router: {}", msgs.error());
    std::lock_guard lk(mu_);
    // Any batch that decodes renews the router's lease, including one that holds nothing but a
    // keep-alive.
    last_rx_ = clock_.now();
    for (auto& m : *msgs) {
      if (const auto* c = std::get_if<codec::Close>(&m)) {
        return fmt::format("the router closed the session ({})", close_reason(c->reason));
      }
      if (const auto* f = std::get_if<codec::Frame>(&m)) {
        std::uint32_t gap = 0;
        if (!accept_sn(f->reliable, f->sn, gap)) {
          dropped(f->reliable, f->sn, "its sequence number came before");
          continue;
        }
        drop_partial(f->reliable, f->sn, "a frame came before the last fragment of a message");
        for (const auto& nm : f->messages) on_network(nm);
        continue;
      }
      // Each channel reassembles on its own: some peers send the fragments of a message on the
      // best-effort channel (with its own numbers) while its frames go on the reliable one.
      if (auto* g = std::get_if<codec::Fragment>(&m)) {
        std::uint32_t gap = 0;
        if (!accept_sn(g->reliable, g->sn, gap)) {
          dropped(g->reliable, g->sn, "its sequence number came before");
          continue;
        }
        // A reference into frag_, so the drop_partial calls below empty this same optional and the
        // later test of `partial` sees it.
        auto& partial = frag_[g->reliable ? 0 : 1];
        // A gap of 1 is the direct successor. A larger one means numbers were skipped, and joining
        // what is left would give a corrupt message.
        if (gap != 1) drop_partial(g->reliable, g->sn, "fragments of the message were lost");
        if (g->drop) {
          drop_partial(g->reliable, g->sn, "the sender abandoned the message");
          continue;
        }
        if (g->first) drop_partial(g->reliable, g->sn, "a new message began before the last fragment");
        if (!partial) {
          // With mark_first_ the router flags the first fragment, so one without the flag and with
          // nothing collected belongs to a message whose start is missing. Otherwise any fragment
          // that comes with nothing collected starts a new message.
          if (mark_first_ && !g->first) {
            dropped(g->reliable, g->sn, "the first fragment of its message was lost");
            continue;
          }
          partial.emplace();
        }
        // Checked before appending, so the buffer does not grow past max_message however many
        // fragments arrive.
        if (partial->size() + g->payload.size() > opts_.max_message) {
          return std::string("a fragmented message is larger than the limit");
        }
        partial->append(g->payload);
        if (g->more) continue;
        auto whole = codec::decode_network_message(*partial);
        // Emptied before the result is looked at, so the channel is ready for its next message.
        partial.reset();
        if (!whole) return fmt::format("malformed message from the router: {}", whole.error());
        on_network(*whole);
        continue;
      }
      if (std::holds_alternative<codec::InitSyn>(m) || std::holds_alternative<codec::InitAck>(m) ||
          std::holds_alternative<codec::OpenSyn>(m) || std::holds_alternative<codec::OpenAck>(m)) {
        return std::string("handshake message in an open session");
      }
    }
    return std::nullopt;
  }

  runtime::Clock& clock_;
  Options opts_;
  asio::strand<asio::any_io_executor> io_;
  std::unique_ptr<Link> link_;  // used on io_ only once the session is open

  mutable std::mutex mu_;
  bool closed_ = false;
  bool link_alive_ = true;
  bool writing_ = false;
  std::deque<Outgoing> out_;
  std::string remote_zid_;
  bool remote_router_ = false;
  runtime::Duration remote_lease_{};
  std::uint16_t batch_ = kBatch;
  std::uint32_t mask_ = 0;
  bool mark_first_ = false;
  std::uint32_t tx_sn_ = 0;
  // Index 0 is the reliable channel and index 1 the best-effort one, as in frag_.
  std::uint32_t rx_last_[2] = {0, 0};
  runtime::Instant last_rx_{};
  runtime::Instant last_tx_{};
  std::optional<std::string> frag_[2];  // the unfinished message of each channel
  std::map<std::uint16_t, std::string> remote_keys_;
  std::vector<Subscriber> subs_;
  std::uint32_t next_sub_ = 1;
};

// Sleeps until the next keep-alive or lease check is due, counted from the last send and the last
// receipt; what came or went meanwhile only makes the check find nothing to do yet.
runtime::Task<void> upkeep(std::weak_ptr<Core> weak, runtime::Clock& clock) {
  for (;;) {
    std::optional<runtime::Instant> due;
    // The strong pointer ends with this statement, before the sleep begins.
    if (auto core = weak.lock()) due = core->next_due();
    if (!due) co_return;
    co_await runtime::sleep_until(clock, *due);
    auto core = weak.lock();
    if (!core || !core->tick()) co_return;
  }
}

// The session handed to the caller. It checks key expressions before they reach the Core and owns
// the upkeep task. Dropping it without close sends no goodbye but still ends the subscriptions and
// closes the link.
class ClientSession final : public Session {
 public:
  ClientSession(std::shared_ptr<Core> core, runtime::JoinHandle<void> upkeep)
      : core_(std::move(core)), upkeep_(std::move(upkeep)) {}
  ~ClientSession() override {
    upkeep_.abort();
    core_->shut();
  }

  runtime::Task<Result<void, CoreError>> put(std::string key, std::string payload) override {
    if (!keyexpr::is_valid(key)) co_return fail(CoreError::zenoh(fmt::format("invalid key expression {}", key)));
    co_return core_->put(key, std::move(payload));
  }

  runtime::Task<Result<SampleReceiver, CoreError>> subscribe(std::string key_expr) override {
    if (!keyexpr::is_valid(key_expr)) {
      co_return fail(CoreError::zenoh(fmt::format("invalid key expression {}", key_expr)));
    }
    co_return core_->subscribe(key_expr);
  }

  std::vector<std::string> routers() const override { return core_->routers(); }

  runtime::Task<void> close() override {
    upkeep_.abort();
    (void)co_await upkeep_.join();  // after close nothing of the session waits on its clock
    // The goodbye is queued and its write awaited before shut, which would otherwise clear it from
    // the queue. The wait also ends when the link fails. Without a link there is nothing to wait
    // for.
    auto written = core_->begin_close();
    if (written) (void)co_await written->recv();
    core_->shut();
  }

 private:
  std::shared_ptr<Core> core_;
  runtime::JoinHandle<void> upkeep_;
};

// Unwraps a strand to the executor below it, so the session's loops and upkeep task are not
// serialised with the caller's work. The Core makes a strand of its own.
asio::any_io_executor base_of(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

// Goes through milliseconds to keep fractions: 2500 ms gives "2.5 s".
std::string seconds_text(runtime::Duration d) {
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0);
}

}  // namespace

runtime::Task<Result<std::unique_ptr<Session>, CoreError>> open(const config::Config& config, runtime::Clock& clock,
                                                                Options options) {
  if (config.endpoints.empty()) co_return fail(CoreError::zenoh("no endpoints to connect to"));
  if (config.user.has_value() != config.password.has_value()) {
    co_return fail(CoreError::zenoh("incomplete usrpwd credentials: both username and password are required"));
  }
  const auto base = base_of(co_await asio::this_coro::executor);
  // One deadline covers all endpoints, so each attempt gets only the time that earlier ones left
  // over.
  const runtime::Instant deadline = clock.now() + options.open_limit;
  std::string errors;
  // Collects one reason per failed endpoint, joined by "; ", so the final error tells what
  // happened to each.
  auto note = [&errors](std::string_view endpoint, std::string_view why) {
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{}: {}", endpoint, why);
  };
  for (const auto& endpoint : config.endpoints) {
    auto loc = parse_locator(endpoint);
    if (!loc) {
      note(endpoint, loc.error());
      continue;
    }
    const auto now = clock.now();
    if (now >= deadline) {
      note(endpoint, "not tried: no time left");
      continue;
    }
    auto tried = co_await runtime::timeout(clock, deadline - now, attempt(*loc, config, base, options));
    // The outer result is empty when the time ran out; the inner one, tested next, holds the
    // attempt's own failure.
    if (!tried) {
      note(endpoint, fmt::format("no session within {}", seconds_text(options.open_limit)));
      continue;
    }
    if (!*tried) {
      note(endpoint, tried->error());
      continue;
    }
    // The first endpoint that completes the handshake wins and the rest are not tried. The Core
    // must be owned by a shared_ptr before start, and the upkeep task receives only a weak pointer
    // to it.
    auto core = std::make_shared<Core>(clock, options, base, std::move(**tried));
    core->start();
    auto keeper = runtime::spawn(base, upkeep(core, clock));
    LOG_DEBUG(kTarget, "zenoh link open", {"endpoint", endpoint});
    co_return std::unique_ptr<Session>(std::make_unique<ClientSession>(std::move(core), std::move(keeper)));
  }
  co_return fail(CoreError::zenoh(fmt::format("could not open a session: {}", errors)));
}

}  // namespace vurn_core::transport::zenoh::client
