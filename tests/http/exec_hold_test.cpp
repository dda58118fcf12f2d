// A server held for the exec that hands its listeners to the program's next copy: the reply under
// way ends whole, a connection between requests ends, and a connection made from then on waits in
// the backlog for the next copy, which answers it; the wait for the open connections ends with the
// last of them.

#include <optional>
#include <string>

#include "core/http/hand_over.hpp"
#include "core/runtime/sync.hpp"
#include "tests/http/fixture.hpp"
#include "tests/support/eventually.hpp"

namespace vurn_test::http {
namespace {

using vurn_core::http::ListenerHandOver;
using vurn_core::http::ServerOptions;

constexpr const char* kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kGetAndClose = "GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Reads from `s` until `text` has arrived (3 s at most): what arrived.
std::string read_until(asio::ip::tcp::socket& s, std::string_view text) {
  std::string got;
  char buf[1024];
  boost::system::error_code ec;
  while (got.find(text) == std::string::npos && !ec) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
  }
  return got;
}

TEST_F(HttpTest, AServerHeldForTheExecEndsWhatItBeganAndLeavesNewConnectionsToTheNextCopy) {
  auto hand_over = std::make_shared<ListenerHandOver>();
  vurn_core::runtime::Notify go_on;
  ServerOptions options;
  options.hand_over = hand_over;
  // "/stream" sends "one", waits for the test, then "two"; anything else is answered "first".
  Server first(
      ex(),
      [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        if (req.path() != "/stream") {
          (void)co_await res.write_all("first");
          co_return;
        }
        (void)co_await res.start_stream();
        (void)co_await res.write_chunk("one");
        co_await go_on.notified();
        (void)co_await res.write_chunk("two");
        (void)co_await res.finish();
      },
      real_clock_, options);
  auto handed = first.listen_beside("127.0.0.1", 0, {.hand_over = true});
  auto own = first.listen_beside("127.0.0.1", 0);
  ASSERT_TRUE(handed && own);
  const std::uint16_t port = handed->address.port;

  auto idle = raw_connect(io_, port);
  asio::write(idle, asio::buffer(std::string(kGet)));
  EXPECT_TRUE(read_until(idle, "first").ends_with("first"));
  auto stream = raw_connect(io_, port);
  asio::write(stream, asio::buffer(std::string("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
  std::string streamed = read_until(stream, "one");
  ASSERT_NE(streamed.find("one"), std::string::npos) << streamed;

  // The stream's connection, and the idle one unless it has ended by then.
  const std::size_t held = run(hand_over->hold_for_exec());
  EXPECT_TRUE(held == 1 || held == 2) << held;
  auto [idle_rest, idle_closed] = raw_read_until_close(idle, 3000ms);
  EXPECT_TRUE(idle_closed) << "a connection between requests ends";
  EXPECT_EQ(idle_rest, "");
  auto late = raw_connect(io_, port);
  asio::write(late, asio::buffer(std::string(kGetAndClose)));
  // The listener that isn't handed over serves on (the Claude gateway's way into the proxy).
  auto beside = raw_connect(io_, own->address.port);
  asio::write(beside, asio::buffer(std::string(kGet)));
  auto [beside_got, beside_closed] = raw_read_until_close(beside, 3000ms);
  EXPECT_TRUE(beside_got.ends_with("first") && beside_closed) << beside_got;

  auto still_open = [&] { return run(hand_over->connections_ended(real_clock_, real_clock_.now())); };
  EXPECT_TRUE(eventually([&] { return still_open() == 1; })) << "the stream alone";
  go_on.notify_one();
  auto [stream_rest, stream_closed] = raw_read_until_close(stream, 3000ms);
  streamed += stream_rest;
  EXPECT_TRUE(stream_closed);
  EXPECT_TRUE(streamed.ends_with("3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n")) << "ended whole: " << streamed;
  EXPECT_EQ(run(hand_over->connections_ended(real_clock_, real_clock_.now() + 5s)), 0u);

  // The next copy adopts the handed socket and answers what waited for it.
  const std::vector<int> fds = hand_over->duplicates_for_exec();
  ASSERT_EQ(fds.size(), 1u);
  auto next_hand_over = std::make_shared<ListenerHandOver>(fds);
  ServerOptions next_options;
  next_options.hand_over = next_hand_over;
  Server next(
      ex(),
      [](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> { (void)co_await res.write_all("next"); },
      real_clock_, next_options);
  ASSERT_TRUE(next.listen_beside("127.0.0.1", port, {.hand_over = true}));
  auto [late_got, late_closed] = raw_read_until_close(late, 3000ms);
  EXPECT_TRUE(late_got.ends_with("\r\n\r\nnext")) << "the next copy's answer: " << late_got;
}

}  // namespace
}  // namespace vurn_test::http
