// The test router passes on what a real router passes on: pushes whose key uses an id the sender
// declared reach subscribers under the full key, a subscription declared under an id of the
// subscriber's own matches by its full expression, and a push keeps its timestamp, encoding and
// attachment. The peers here speak through the codec over plain sockets, so that they can send
// what the project's client never sends.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/transport/zenoh/client.hpp"
#include "core/transport/zenoh/codec.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_zenoh_router.hpp"

namespace {

namespace codec = vurn_core::transport::zenoh::codec;
namespace rt = vurn_core::runtime;
using Router = vurn_test::TestZenohRouter;
using namespace std::chrono_literals;

// One session with the router, opened and used through the codec.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    codec::InitSyn syn;
    syn.zid = std::string(15, '\x5a') + static_cast<char>(++count_);
    std::string out;
    codec::encode(out, syn);
    write(out);
    auto ack = read_one<codec::InitAck>();
    if (!ack) return;
    codec::OpenSyn open;
    open.cookie = ack->cookie;
    out.clear();
    codec::encode(out, open);
    write(out);
    opened_ = read_one<codec::OpenAck>().has_value();
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return opened_; }

  // One reliable frame with these network messages.
  template <class... M>
  void send(const M&... messages) {
    std::string b;
    codec::encode_frame_header(b, true, sn_++);
    (codec::encode(b, messages), ...);
    write(b);
  }

  // The next push the router sends, within 5 s.
  std::optional<codec::Push> next_push() {
    for (int i = 0; i < 500; ++i) {
      auto batch = read_batch(10);
      if (!batch) continue;
      auto msgs = codec::decode_batch(*batch);
      if (!msgs) return std::nullopt;
      for (auto& m : *msgs) {
        auto* f = std::get_if<codec::Frame>(&m);
        if (!f) continue;
        for (auto& n : f->messages) {
          if (auto* p = std::get_if<codec::Push>(&n)) return std::move(*p);
        }
      }
    }
    return std::nullopt;
  }

 private:
  void write(const std::string& body) {
    const std::string b = codec::with_length_prefix(body);
    (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  }
  std::optional<std::string> read_batch(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    unsigned char prefix[2];
    if (!read_exact(reinterpret_cast<char*>(prefix), 2)) return std::nullopt;
    std::string body(prefix[0] | (prefix[1] << 8), '\0');
    if (!body.empty() && !read_exact(body.data(), body.size())) return std::nullopt;
    return body;
  }
  bool read_exact(char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, dst + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  template <class M>
  std::optional<M> read_one() {
    auto batch = read_batch(5000);
    if (!batch) return std::nullopt;
    auto msgs = codec::decode_batch(*batch);
    if (!msgs) return std::nullopt;
    for (auto& m : *msgs) {
      if (auto* v = std::get_if<M>(&m)) return *v;
    }
    return std::nullopt;
  }

  static inline int count_ = 0;
  int fd_ = -1;
  bool opened_ = false;
  std::uint32_t sn_ = 0;
};

TEST(TestRouter, PassesOnWhatItGetsWithTheSendersKeyIdsResolved) {
  Router router(Router::Options{});
  RawPeer brennix(router.port()), listener(router.port());
  ASSERT_TRUE(brennix.opened() && listener.opened());
  // The listener subscribes in the scope of an id of its own; the project's client by the full
  // expression.
  listener.send(codec::DeclareKeyExpr{3, codec::WireExpr{0, "tavro/devices", false}},
                codec::DeclareSubscriber{1, codec::WireExpr{3, "/d1/**", true}});
  rt::Runtime runtime;
  vurn_core::transport::zenoh::config::Config cfg;
  cfg.endpoints = {router.locator()};
  auto device = rt::block_on(runtime, vurn_core::transport::zenoh::client::open(cfg, rt::Clock::system()));
  ASSERT_TRUE(device) << device.error().text();
  auto inbox = rt::block_on(runtime, (*device)->subscribe("tavro/devices/d1/**"));
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(vurn_test::eventually([&] { return router.subscriptions().size() == 2; }));
  EXPECT_EQ(router.subscriptions()[0], "tavro/devices/d1/**");

  // The sender declares the device's prefix as 7 and pushes in its scope, with what a put carries.
  codec::Push command;
  command.key = codec::WireExpr{7, "/commands/inbox", true};
  command.payload = R"({"type":"STATUS","id":"s1"})";
  command.timestamp = codec::Timestamp{0x1234567890, std::string(16, '\x01')};
  command.encoding = codec::Encoding{5, std::string("brennix.command")};
  command.attachment = std::string("trace-7", 7);
  brennix.send(codec::DeclareKeyExpr{7, codec::WireExpr{0, "tavro/devices/d1", false}}, command);

  auto got = listener.next_push();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, (codec::WireExpr{0, "tavro/devices/d1/commands/inbox", false}));
  EXPECT_EQ(got->payload, command.payload);
  EXPECT_EQ(got->timestamp, command.timestamp);
  EXPECT_EQ(got->encoding, command.encoding);
  EXPECT_EQ(got->attachment, command.attachment);
  auto sample = rt::block_on(runtime, rt::timeout(rt::Clock::system(), 5s, inbox->recv()));
  ASSERT_TRUE(sample && *sample);
  EXPECT_EQ((*sample)->key, "tavro/devices/d1/commands/inbox");
  EXPECT_EQ((*sample)->payload, command.payload);
  EXPECT_EQ(router.puts().size(), 1u);

  // A delete is passed on too; a push under an id the sender never declared goes nowhere.
  codec::Push gone;
  gone.key = codec::WireExpr{0, "tavro/devices/d1/x", false};
  gone.del = true;
  brennix.send(codec::Push{codec::WireExpr{9, "/lost", true}, false, "lost", {}, {}, {}}, gone);
  auto deleted = listener.next_push();
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->del);
  EXPECT_EQ(deleted->key.suffix, "tavro/devices/d1/x");
  EXPECT_EQ(router.puts().size(), 1u);
}

}  // namespace
