// What a far end's reply does to the HTTP client's own transport: a server on loopback answers
// one request with the input (cut into two writes at a point the input picks) and closes. The
// client either fails with a classified error or gives a status and a body no longer than the
// input, the same whether the body is read whole or piece by piece; nothing it does crashes or
// hangs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fuzz/fuzz.hpp"
#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vurn_core::http;
using tcp = asio::ip::tcp;

struct Harness {
  vurn_core::runtime::Runtime runtime{vurn_core::runtime::RuntimeOptions{.worker_threads = 1}};
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/reply";
};

Harness& harness() {
  static Harness* h = new Harness();  // kept for the whole run: libFuzzer never returns from main
  return *h;
}

// The far end: one connection, one request head read, the reply written in two parts, closed.
void answer(tcp::acceptor& acceptor, std::string_view reply, std::size_t cut) {
  tcp::socket s = acceptor.accept();
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return;
    got.append(buf, n);
  }
  asio::write(s, asio::buffer(reply.substr(0, cut)), ec);
  if (!ec) asio::write(s, asio::buffer(reply.substr(cut)), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Until the client is done: a close with unread bytes would reset the connection instead.
  while (!ec) s.read_some(asio::buffer(buf), ec);
}

asio::awaitable<std::pair<std::string, std::string>> fetch(http::Client& client, std::string url, bool pieces) {
  http::ClientRequest r;
  r.url = std::move(url);
  auto res = co_await client.send(std::move(r));
  if (!res) co_return std::make_pair(std::string("error"), res.error().text());
  std::string body;
  if (pieces) {
    for (;;) {
      auto c = co_await res->next_chunk();
      if (!c) co_return std::make_pair(std::string("body error"), c.error().text());
      if (!*c) break;
      if ((*c)->empty()) vurn_fuzz::fault("an empty piece of body");
      body += **c;
    }
  } else {
    auto all = co_await res->read_all(1 << 20);
    if (!all) co_return std::make_pair(std::string("body error"), all.error().text());
    body = std::move(*all);
  }
  co_return std::make_pair(std::to_string(res->status()), std::move(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vurn_fuzz::text(data, size);
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  Harness& h = harness();
  std::pair<std::string, std::string> outcome[2];
  for (int pieces = 0; pieces < 2; ++pieces) {
    http::ClientOptions options;
    options.total_timeout = std::chrono::seconds(5);
    auto client = std::make_unique<http::Client>(h.runtime.executor(), vurn_core::runtime::Clock::system(), options);
    std::thread far_end([&] { answer(h.acceptor, input, cut); });
    auto done = asio::co_spawn(h.runtime.executor(), fetch(*client, h.url, pieces == 1), asio::use_future);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) vurn_fuzz::fault("the reply hangs", input);
    outcome[pieces] = done.get();
    client.reset();  // its kept connection closes, which ends the far end's wait
    far_end.join();
    const auto& [status, body] = outcome[pieces];
    if (status != "error" && status != "body error" && body.size() > input.size()) {
      vurn_fuzz::fault("a body longer than the reply", input);
    }
  }
  // Where the bytes arrive in other reads (the far end's two writes may come as one), the parser
  // may find a broken head at another point, and say so in other words: both reads fail, or both
  // give the same reply.
  const auto ok = [](const std::pair<std::string, std::string>& o) { return o.first != "error" && o.first != "body error"; };
  if (ok(outcome[0]) != ok(outcome[1]) || (ok(outcome[0]) && outcome[0] != outcome[1])) {
    vurn_fuzz::fault("whole and piecewise reads differ", outcome[0].first + " " + outcome[0].second,
                     outcome[1].first + " " + outcome[1].second);
  }
  return 0;
}
