// A server that stops listening closes its sockets a moment later, where their accept loops run:
// until then the port is still bound, and a new listener there (the same server started again
// at once) can't bind it; listeners_closed() resumes once it can.

#include "tests/http/fixture.hpp"
#include "tests/support/port_hold.hpp"

namespace vurn_test::http {
namespace {

TEST(HttpListeners, APortLetGoIsFreeOnceTheStoppedListenersAreClosed) {
  // One worker, held by the coroutine below until it waits: the posted closes can't run before.
  vurn_core::runtime::Runtime one{vurn_core::runtime::RuntimeOptions{.worker_threads = 1}};
  struct Seen {
    bool bound = false, held_while_closing = false, free_once_closed = false;
  };
  auto check = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    Server server(
        one.executor(), [](ServerRequest&, ServerResponse&) -> asio::awaitable<void> { co_return; },
        vurn_core::runtime::Clock::system());
    const auto bound = server.listen("127.0.0.1", 0);
    seen.bound = bound.has_value();
    if (!bound) co_return seen;
    server.stop_listening();
    seen.held_while_closing = !PortHold(bound->port).held();
    co_await server.listeners_closed();
    seen.free_once_closed = PortHold(bound->port).held();
    co_return seen;
  };
  auto done = asio::co_spawn(one.executor(), check(), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const Seen seen = done.get();
  ASSERT_TRUE(seen.bound);
  EXPECT_TRUE(seen.held_while_closing) << "the stopped listener closed before its own executor ran";
  EXPECT_TRUE(seen.free_once_closed);
}

}  // namespace
}  // namespace vurn_test::http
