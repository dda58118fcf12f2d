// Listening sockets handed from one copy of the program to the next: the port is never let go
// between them (the next copy's server answers a connection made before it was there), only a
// listening TCP socket is taken, and one at exactly the address and port asked for.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/http/hand_over.hpp"
#include "tests/http/fixture.hpp"
#include "tests/support/eventually.hpp"

namespace vurn_test::http {
namespace {

using vurn_core::http::ListenerHandOver;
using vurn_core::http::ServerOptions;
using tcp = asio::ip::tcp;

// A socket of `type` on 127.0.0.1 at a port of the system's choosing, listening when asked.
int loopback_socket(int type, bool listening) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listening) EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

// A TCP socket listening on [::1] at a port of the system's choosing; -1 without an IPv6 loopback.
int ipv6_loopback_listener() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

tcp::endpoint endpoint_of(int fd) {
  sockaddr_in6 a{};
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  if (a.sin6_family == AF_INET6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(a.sin6_addr.s6_addr, bytes.size(), bytes.begin());
    return {asio::ip::address_v6(bytes), ntohs(a.sin6_port)};
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
  return {asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), ntohs(v4.sin_port)};
}

// Whether a socket of `type` of this program can bind `at` now (nothing holds it).
bool can_bind(int type, const tcp::endpoint& at) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(at.port());
  a.sin_addr.s_addr = htonl(at.address().to_v4().to_uint());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

Server answering(asio::any_io_executor ex, vurn_core::runtime::Clock& clock, std::shared_ptr<ListenerHandOver> h,
                 std::string words) {
  ServerOptions options;
  options.hand_over = std::move(h);
  return Server(
      std::move(ex),
      [words](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
        (void)co_await res.write_all(words);
      },
      clock, std::move(options));
}

// The first copy's server hands its listener over and goes; the port stays held (no bind of it
// works) and a connection made meanwhile is answered by the next copy's server, which adopted the
// same socket. A listener not asked to be handed over is not.
TEST_F(HttpTest, AHandedOverListenerHoldsItsPortUntilTheNextCopyAnswersOnIt) {
  std::vector<int> handed;
  tcp::endpoint at;
  {
    // The first copy's server runs nothing (its runtime is never run, as its process is replaced
    // at the exec), and its own sockets close with its runtime.
    asio::io_context first_copy;
    auto first_hand_over = std::make_shared<ListenerHandOver>();
    Server first = answering(first_copy.get_executor(), real_clock_, first_hand_over, "first");
    auto bound = first.listen_beside("127.0.0.1", 0, {.hand_over = true});
    auto own = first.listen_beside("127.0.0.1", 0);
    ASSERT_TRUE(bound && own);
    at = tcp::endpoint(bound->address.address, bound->address.port);
    handed = first_hand_over->duplicates_for_exec();
    ASSERT_EQ(handed.size(), 1u) << "the one asked to be handed over";
    EXPECT_NE(::fcntl(handed[0], F_GETFD) & FD_CLOEXEC, 0) << "until the exec itself";
  }
  EXPECT_FALSE(can_bind(SOCK_STREAM, at)) << "the port is never let go";
  auto early = raw_connect(io_, at.port());
  asio::write(early, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));

  auto next_hand_over = std::make_shared<ListenerHandOver>(handed);
  EXPECT_EQ(next_hand_over->unadopted(), 1u);
  Server next = answering(ex(), real_clock_, next_hand_over, "next");
  auto adopted = next.listen_beside("127.0.0.1", at.port(), {.hand_over = true});
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(next_hand_over->unadopted(), 0u);
  auto [got, closed] = raw_read_until_close(early, 3000ms);
  EXPECT_TRUE(got.ends_with("\r\n\r\nnext")) << got;
  EXPECT_EQ(next_hand_over->duplicates_for_exec().size(), 1u) << "listed again for the copy after";
}

// What the variable names is taken only when it is a listening TCP socket, and adopted only at
// exactly its address and port; anything else named is closed (its port or pipe let go), and what
// no listener adopts is closed when dropped or when its port's listener is not to come.
TEST_F(HttpTest, OnlyAListeningTcpSocketHandedOverIsTakenAndAtItsOwnAddress) {
  EXPECT_EQ(vurn_core::http::parse_handed_listeners("7,8,x,2,7,,19"), (std::vector<int>{7, 8, 19}));
  EXPECT_EQ(vurn_core::http::handed_listeners_text(std::vector<int>{7, 8}), "7,8");

  const int listening = loopback_socket(SOCK_STREAM, true);
  const int other_listening = loopback_socket(SOCK_STREAM, true);
  const int left_listening = loopback_socket(SOCK_STREAM, true);
  const int bound_only = loopback_socket(SOCK_STREAM, false);
  const int datagram = loopback_socket(SOCK_DGRAM, false);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const tcp::endpoint listening_at = endpoint_of(listening), other_at = endpoint_of(other_listening);
  const tcp::endpoint left_at = endpoint_of(left_listening);
  const tcp::endpoint bound_at = endpoint_of(bound_only), datagram_at = endpoint_of(datagram);
  const std::vector<int> fds = {listening, other_listening, left_listening, bound_only, datagram, pipe_ends[1]};
  std::optional<ListenerHandOver> hand_over(std::in_place, fds);
  EXPECT_EQ(hand_over->unadopted(), 3u);
  EXPECT_TRUE(can_bind(SOCK_STREAM, bound_at)) << "a socket that doesn't listen is closed";
  EXPECT_TRUE(can_bind(SOCK_DGRAM, datagram_at)) << "a datagram socket is closed";
  char byte = 0;
  EXPECT_EQ(::read(pipe_ends[0], &byte, 1), 0) << "a pipe is closed";
  ::close(pipe_ends[0]);

  EXPECT_FALSE(hand_over->adopt(tcp::endpoint(listening_at.address(), 0)));
  EXPECT_FALSE(hand_over->adopt(tcp::endpoint(asio::ip::make_address("127.0.0.2"), listening_at.port())));
  const auto adopted = hand_over->adopt(listening_at);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(endpoint_of(*adopted), listening_at);
  EXPECT_FALSE(hand_over->adopt(listening_at)) << "adopted once";
  ::close(*adopted);
  if (const int v6 = ipv6_loopback_listener(); v6 >= 0) {
    const tcp::endpoint v6_at = endpoint_of(v6);
    ListenerHandOver v6_hand_over(std::vector<int>{v6});
    const auto adopted_v6 = v6_hand_over.adopt(v6_at);
    ASSERT_TRUE(adopted_v6) << "[::1] as well";
    ::close(*adopted_v6);
  }

  EXPECT_FALSE(can_bind(SOCK_STREAM, other_at));
  hand_over->drop_unadopted(other_at.port());
  EXPECT_EQ(hand_over->unadopted(), 1u);
  EXPECT_TRUE(can_bind(SOCK_STREAM, other_at)) << "dropped: its port let go";
  EXPECT_FALSE(can_bind(SOCK_STREAM, left_at));
  hand_over.reset();
  EXPECT_TRUE(can_bind(SOCK_STREAM, left_at)) << "closed with the hand-over";
}

}  // namespace
}  // namespace vurn_test::http
