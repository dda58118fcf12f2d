#include "tests/support/test_zenoh_router.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <stdexcept>

#include "core/runtime/clock.hpp"
#include "core/transport/zenoh/codec.hpp"
#include "core/transport/zenoh/keyexpr.hpp"

namespace vurn_test {

namespace codec = vurn_core::transport::zenoh::codec;
namespace keyexpr = vurn_core::transport::zenoh::keyexpr;

struct TestZenohRouter::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::mutex mu;  // guards everything below
  std::deque<std::string> out;  // whole batches with their prefix
  std::vector<std::pair<std::uint32_t, std::string>> subs;
  // The key expressions this client declared, by id (ids are per sender).
  std::map<std::uint16_t, std::string> keys;
  bool open = false;
  std::uint32_t tx_sn = 0;
  std::uint32_t best_effort_sn = 0;
  std::uint32_t mask = 0x0fffffff;
  std::uint16_t batch = 65535;
  bool patch = false;
  std::uint64_t nonce = 0;
  std::string cookie;

  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

bool readable(TestZenohRouter::Conn& c, int ms) {
  if (c.ssl && SSL_pending(c.ssl) > 0) return true;
  pollfd p{c.fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

bool read_exact(TestZenohRouter::Conn& c, char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    long r = c.ssl ? SSL_read(c.ssl, dst + got, static_cast<int>(n - got)) : ::read(c.fd, dst + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(TestZenohRouter::Conn& c, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    long r = c.ssl ? SSL_write(c.ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                   : ::send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<std::string> read_batch(TestZenohRouter::Conn& c) {
  unsigned char prefix[2];
  if (!read_exact(c, reinterpret_cast<char*>(prefix), 2)) return std::nullopt;
  std::string body(prefix[0] | (prefix[1] << 8), '\0');
  if (!body.empty() && !read_exact(c, body.data(), body.size())) return std::nullopt;
  return body;
}

void put_u8(std::string& out, unsigned v) { out.push_back(static_cast<char>(v)); }

// An extension chain: each entry is an extension without its "more" bit.
void put_exts(std::string& out, const std::vector<std::string>& exts) {
  for (std::size_t i = 0; i < exts.size(); ++i) {
    std::string e = exts[i];
    if (i + 1 < exts.size()) e[0] = static_cast<char>(e[0] | 0x80);
    out += e;
  }
}

// Extensions nobody knows: a unit, a number and a byte string, none mandatory.
std::vector<std::string> unknown_exts() { return {std::string("\x0e", 1), std::string("\x2d\x05", 2), std::string("\x4c\x02\xaa\xbb", 4)}; }

void send_close(TestZenohRouter::Conn& c, std::uint8_t reason, bool session) {
  std::string b;
  codec::encode(b, codec::Close{reason, session});
  write_all(c, codec::with_length_prefix(b));
}

}  // namespace

TestZenohRouter::TestZenohRouter(Options options) : opts_(std::move(options)) {
  std::signal(SIGPIPE, SIG_IGN);
  if (opts_.tls) ctx_ = server_tls_context(*opts_.tls);
  listen_fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestZenohRouter::~TestZenohRouter() {
  stop();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TestZenohRouter::locator(const std::string& host) const {
  return (opts_.tls ? "tls/" : "tcp/") + host + ":" + std::to_string(port_);
}

void TestZenohRouter::stop() {
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard lk(mu_);
    conns_.clear();  // closes every socket
  }
  ::close(listen_fd_);
}

std::vector<TestZenohRouter::Put> TestZenohRouter::puts() const {
  std::lock_guard lk(mu_);
  return puts_;
}

std::vector<std::string> TestZenohRouter::subscriptions() const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& c : conns_) {
    std::lock_guard ck(c->mu);
    for (const auto& s : c->subs) out.push_back(s.second);
  }
  return out;
}

void TestZenohRouter::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    std::lock_guard lk(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

bool TestZenohRouter::handshake(Conn& c) {
  auto first = read_batch(c);
  if (!first) return false;
  auto msgs = codec::decode_batch(*first);
  if (!msgs || msgs->empty() || !std::holds_alternative<codec::InitSyn>(msgs->front())) {
    send_close(c, 2, false);
    return false;
  }
  const auto syn = std::get<codec::InitSyn>(msgs->front());
  if (syn.version != codec::kVersion) {
    send_close(c, 2, false);
    return false;
  }
  const bool auth = !opts_.users.empty();
  if (auth && !syn.usrpwd) {
    send_close(c, 0, false);
    return false;
  }
  c.batch = std::min(syn.batch_size, opts_.batch_size);
  c.patch = syn.patch >= 1;
  c.cookie = random_bytes(8);
  RAND_bytes(reinterpret_cast<unsigned char*>(&c.nonce), sizeof c.nonce);

  // The InitAck, written out field by field.
  std::vector<std::string> exts;
  if (opts_.misbehave == Misbehaviour::UnknownExtensions) exts = unknown_exts();
  if (opts_.misbehave == Misbehaviour::UnknownMandatoryExtension) exts.push_back(std::string("\x1e", 1));
  if (auth) {
    std::string inner;
    put_u8(inner, 0x22);
    codec::put_vle(inner, c.nonce);
    std::string e;
    put_u8(e, 0x43);
    codec::put_vle(e, inner.size());
    exts.push_back(e + inner);
  }
  if (c.patch) exts.push_back(std::string("\x27\x01", 2));
  std::string ack;
  const bool sizes = c.batch != 65535;
  put_u8(ack, 0x21 | (sizes ? 0x40 : 0) | (exts.empty() ? 0 : 0x80));
  put_u8(ack, opts_.misbehave == Misbehaviour::WrongVersion ? 0x08 : codec::kVersion);
  put_u8(ack, 0xf0 | (opts_.say_router ? 0 : 1));
  ack += random_bytes(15) + "\x01";
  if (sizes) {
    put_u8(ack, 0x0a);
    put_u8(ack, c.batch & 0xff);
    put_u8(ack, c.batch >> 8);
  }
  codec::put_vle(ack, c.cookie.size());
  ack += c.cookie;
  put_exts(ack, exts);
  if (!write_all(c, codec::with_length_prefix(ack))) return false;

  auto second = read_batch(c);
  if (!second) return false;
  msgs = codec::decode_batch(*second);
  if (!msgs || msgs->empty() || !std::holds_alternative<codec::OpenSyn>(msgs->front())) {
    send_close(c, 2, false);
    return false;
  }
  const auto open = std::get<codec::OpenSyn>(msgs->front());
  if (open.cookie != c.cookie || open.initial_sn > c.mask) {
    send_close(c, 2, false);
    return false;
  }
  if (auth) {
    auto user = open.usrpwd ? opts_.users.find(open.usrpwd->user) : opts_.users.end();
    if (user == opts_.users.end() || codec::usrpwd_hmac(c.nonce, user->second) != open.usrpwd->hmac) {
      send_close(c, 0, false);
      return false;
    }
  }
  std::uint32_t sn = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&sn), sizeof sn);
  c.tx_sn = sn & c.mask;
  c.best_effort_sn = c.tx_sn;  // each channel starts at the announced number
  std::vector<std::string> oexts;
  if (opts_.misbehave == Misbehaviour::UnknownExtensions) oexts = unknown_exts();
  if (auth && opts_.misbehave != Misbehaviour::SilentAuthAck) oexts.push_back(std::string("\x43\x01\x02", 3));
  std::string oack;
  put_u8(oack, 0x62 | (oexts.empty() ? 0 : 0x80));
  codec::put_vle(oack, 10);
  codec::put_vle(oack, c.tx_sn);
  put_exts(oack, oexts);
  return write_all(c, codec::with_length_prefix(oack));
}

void TestZenohRouter::serve(std::shared_ptr<Conn> c) {
  if (opts_.misbehave == Misbehaviour::SilentAfterAccept) {
    while (!stop_) ::poll(nullptr, 0, 20);
    return;
  }
  if (ctx_) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_accept(c->ssl) != 1) return;
  }
  if (!handshake(*c)) return;
  ++opened_;
  {
    std::lock_guard lk(c->mu);
    c->open = true;
  }
  auto shut = [&] {
    std::lock_guard lk(c->mu);
    c->open = false;
    ::shutdown(c->fd, SHUT_RDWR);
  };
  if (opts_.misbehave == Misbehaviour::CloseMidFrame) {
    write_all(*c, std::string("\x64\x00\x25\x01", 4));  // promises 100 bytes, sends 2
    shut();
    return;
  }
  if (opts_.misbehave == Misbehaviour::OversizedFrame) {
    std::string body(c->batch, '\x04');  // keep-alives, one byte more than a batch may hold
    write_all(*c, std::string(1, static_cast<char>(body.size() & 0xff)) +
                      std::string(1, static_cast<char>(body.size() >> 8)) + body);
  }
  const bool mute = opts_.misbehave == Misbehaviour::MuteAfterOpen;
  auto next_keep_alive = vurn_core::runtime::Clock::system().now() + opts_.keep_alive;
  std::optional<std::string> fragments;
  while (!stop_) {
    if (readable(*c, 10)) {
      auto batch = read_batch(*c);
      if (!batch) break;
      auto msgs = codec::decode_batch(*batch);
      if (!msgs) {
        send_close(*c, 2, true);
        break;
      }
      bool closing = false;
      for (auto& m : *msgs) {
        std::vector<codec::NetworkMessage> net;
        if (std::holds_alternative<codec::KeepAlive>(m)) ++keep_alives_;
        if (std::holds_alternative<codec::Close>(m)) closing = true;
        if (auto* f = std::get_if<codec::Frame>(&m)) net = std::move(f->messages);
        if (auto* g = std::get_if<codec::Fragment>(&m)) {
          if (g->first || !fragments) fragments.emplace();
          fragments->append(g->payload);
          if (!g->more) {
            auto whole = codec::decode_network_message(*fragments);
            fragments.reset();
            if (whole) net.push_back(std::move(*whole));
          }
        }
        // A key with a scope names an id the client declared before; one it never declared
        // leaves the message with no key.
        auto resolve = [&](const codec::WireExpr& w) -> std::optional<std::string> {
          if (w.scope == 0) return w.suffix;
          std::lock_guard lk(c->mu);
          auto it = c->keys.find(w.scope);
          if (it == c->keys.end()) return std::nullopt;
          return it->second + w.suffix;
        };
        for (auto& n : net) {
          if (auto* k = std::get_if<codec::DeclareKeyExpr>(&n)) {
            if (auto key = resolve(k->expr)) {
              std::lock_guard lk(c->mu);
              c->keys[k->id] = std::move(*key);
            }
          } else if (auto* uk = std::get_if<codec::UndeclareKeyExpr>(&n)) {
            std::lock_guard lk(c->mu);
            c->keys.erase(uk->id);
          } else if (auto* s = std::get_if<codec::DeclareSubscriber>(&n)) {
            if (auto expr = resolve(s->expr)) {
              std::lock_guard lk(c->mu);
              c->subs.emplace_back(s->id, std::move(*expr));
            }
          } else if (auto* u = std::get_if<codec::UndeclareSubscriber>(&n)) {
            std::lock_guard lk(c->mu);
            std::erase_if(c->subs, [&](const auto& e) { return e.first == u->id; });
          } else if (auto* p = std::get_if<codec::Push>(&n)) {
            auto key = resolve(p->key);
            if (!key) continue;
            codec::Push out = std::move(*p);
            out.key = codec::WireExpr{0, std::move(*key), false};
            if (!out.del) {
              std::lock_guard lk(mu_);
              puts_.push_back({out.key.suffix, out.payload});
            }
            if (!mute) route(*c, out);
          }
        }
      }
      if (closing) break;
    }
    std::deque<std::string> out;
    {
      std::lock_guard lk(c->mu);
      out.swap(c->out);
      if (!mute && vurn_core::runtime::Clock::system().now() >= next_keep_alive) {
        out.push_back(std::string("\x01\x00\x04", 3));
        next_keep_alive = vurn_core::runtime::Clock::system().now() + opts_.keep_alive;
      }
    }
    bool ok = true;
    for (auto& b : out) ok = ok && write_all(*c, b);
    if (!ok) break;
  }
  shut();
}

void TestZenohRouter::route(const Conn& from, const codec::Push& push) {
  const std::string& key = push.key.suffix;
  const std::string& payload = push.payload;
  std::string msg;
  if (opts_.misbehave == Misbehaviour::UnknownExtensions && !push.del) {
    // A push with an unknown optional extension of its own.
    put_u8(msg, 0xbd);
    codec::put_vle(msg, 0);
    codec::put_vle(msg, key.size());
    msg += key;
    msg += std::string("\x4e\x01\x00", 3);
    put_u8(msg, 0x01);
    codec::put_vle(msg, payload.size());
    msg += payload;
  } else {
    codec::encode(msg, push);
  }
  std::lock_guard lk(mu_);
  for (const auto& c : conns_) {
    if (c.get() == &from) continue;
    std::lock_guard ck(c->mu);
    if (!c->open) continue;
    bool wanted = false;
    for (const auto& s : c->subs) wanted = wanted || keyexpr::matches(s.second, key);
    if (!wanted) continue;
    // Some implementations send the fragments of a message on the best-effort channel, which
    // numbers its batches on its own; whole frames stay reliable.
    std::vector<std::string> batches;
    if (opts_.misbehave == Misbehaviour::BestEffortFragments) {
      std::uint32_t sn = c->best_effort_sn;
      batches = codec::message_batches(msg, c->batch - 2u, sn, c->mask, c->patch, false);
      if (batches.size() > 1) {
        c->best_effort_sn = sn;
      } else {
        batches.clear();
      }
    }
    if (batches.empty()) batches = codec::message_batches(msg, c->batch - 2u, c->tx_sn, c->mask, c->patch);
    for (auto& b : batches) {
      c->out.push_back(codec::with_length_prefix(b));
      if (opts_.misbehave == Misbehaviour::RepeatFrames) c->out.push_back(codec::with_length_prefix(b));
    }
  }
}

}  // namespace vurn_test
