// The server's body reads when the client's end of stream comes with the body's last bytes: the
// handler learns at once that the body broke off, with no time limit of its own to end the wait.

#include <future>

#include "tests/http/fixture.hpp"

namespace vurn_test::http {
namespace {

TEST_F(HttpTest, ABodyCutShortByACloseThatCameWithItsLastBytesFailsAtOnce) {
  // The first request's handler holds its worker thread while the second request's head, half of
  // its body and the end of stream arrive: the worker's reactor then finds them in one event, and
  // the server reads them in one go.
  std::promise<void> held;
  std::promise<void> go;
  auto released = go.get_future();
  Server server(
      ex(),
      [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        if (req.path() == "/hold") {
          held.set_value();
          released.wait();
          (void)co_await res.write_all("held");
          co_return;
        }
        auto body = co_await req.read_all(1000);  // no time limit
        res.set_status(body ? 200 : 400);
        (void)co_await res.write_all(body ? *body : std::string(vurn_core::http::to_string(body.error())));
      },
      real_clock_);
  auto port = server.listen("127.0.0.1", 0)->port;
  auto s = raw_connect(io_, port);
  asio::write(s, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);
  asio::write(s, asio::buffer(std::string("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n{\"mode")));
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  go.set_value();
  auto [got, closed] = raw_read_until_close(s, 3000ms);
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld"
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 23\r\nConnection: close\r\n\r\nrequest body unreadable");
  EXPECT_TRUE(closed) << "the body's read still waits";
}

}  // namespace
}  // namespace vurn_test::http
