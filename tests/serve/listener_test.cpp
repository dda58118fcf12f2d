// The serving proxy's listener: the first bind's failure ends it (a port in use, at 127.0.0.1 or
// at [::1], after five more tries a second apart), the peer-serving flag adds the LAN address
// beside the loopback ones and takes it away again, a LAN bind that fails is retried every 30 s
// on the controllable clock, and it ends when the flag's sender goes. The listener for the Claude
// gateway counts in the same connection cap as the serving port.

#include "tests/serve/fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/foundation/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/watch_peek.hpp"

namespace serve_test {
namespace {

class Listener : public ::testing::Test {
 protected:
  // Whether something accepts connections at host:port.
  static bool accepts(const char* host, std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address(host), port}, ec);
    return !ec;
  }

  // A listener at host:port, standing for another program.
  struct Hold {
    Hold(const char* host, std::uint16_t at_port) : socket(io) {
      const asio::ip::tcp::endpoint at{asio::ip::make_address(host), at_port};
      socket.open(at.protocol());
      socket.bind(at);
      socket.listen();
      port = socket.local_endpoint().port();
    }
    asio::io_context io;
    asio::ip::tcp::acceptor socket;
    std::uint16_t port = 0;
  };

  // Before the runtime: the proxy's connections read the clock until the runtime has stopped.
  runtime::ManualClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
};

// A port in use at the start is tried again each second, five times, and the listener's problem
// is there for the status all the while: given up, the task ends with the error; freed meanwhile
// (a killed agent's engines ended by this start), the proxy binds and the problem is gone.
// Held at [::1] alone, the port counts as held as well: a client that takes `localhost` there
// would reach the other program.
TEST_F(Listener, APortInUseAtStartIsTriedAgainThenGivenUp) {
  struct Case {
    const char* name;
    const char* held_at;
    int freed_after;  // retries before the holder lets go; -1: never
  };
  for (const Case c :
       {Case{"held throughout", "127.0.0.1", -1}, Case{"freed after two retries", "127.0.0.1", 2},
        Case{"held at [::1] throughout", "::1", -1}, Case{"held at [::1], freed after two retries", "::1", 2}}) {
    SCOPED_TRACE(c.name);
    // Outside the ephemeral range: once let go, no outgoing connection takes the port first.
    auto held = std::make_unique<Hold>(c.held_at, vurn_test::free_port_run(1));
    ASSERT_NE(held->port, 0);
    Proxy p(rt, clock);
    p.port = held->port;
    int changes = 0;
    p.ctx->listener.changed = [&changes] { ++changes; };
    auto problem = [&] { return *p.ctx->listener.problem.load(); };
    const std::string busy = "port " + std::to_string(p.port) + " is in use";
    p.task = runtime::spawn(rt.executor(), serve::run_serving_proxy(p.port, p.peer_rx, std::move(p.lan_tx), p.ctx));
    auto& task = p.task;
    for (int retry = 0; retry < serve::kFirstBindRetries; ++retry) {
      ASSERT_TRUE(clock.wait_for_timer_at(clock.now() + serve::kFirstBindRetryWait)) << "retry " << retry;
      EXPECT_EQ(problem(), busy + "; trying again");
      EXPECT_FALSE(task.is_finished());
      if (retry == c.freed_after) held.reset();  // while the proxy waits: its next try binds
      clock.advance(serve::kFirstBindRetryWait);
      if (retry == c.freed_after) break;
    }
    if (c.freed_after >= 0) {
      ASSERT_TRUE(eventually([&] { return accepts("127.0.0.1", p.port) && accepts("::1", p.port); }));
      EXPECT_TRUE(eventually([&] { return !problem().has_value(); }));
      EXPECT_FALSE(p.ctx->listener.ipv4_only.load()) << "both loopback addresses are held";
      EXPECT_EQ(changes, 2) << "one change to waiting, one to listening";
      continue;  // the proxy's end stops it
    }
    auto r = runtime::block_on(rt, task.join());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), "serving port " + std::to_string(p.port) + " is already in use by another process");
    // Not tried again: the words stay true once the holder has let the port go.
    EXPECT_EQ(problem(), "port " + std::to_string(p.port) +
                             " was held by another program when Tessaryn Vurn started; restart Tessaryn Vurn to "
                             "serve there");
    EXPECT_EQ(changes, 2);
  }
}

TEST_F(Listener, FollowsThePeerServingFlag) {
  Proxy p(rt, clock);
  p.ctx->listener.lan_host = "127.0.0.2";  // stands for all interfaces
  ASSERT_TRUE(p.start());
  EXPECT_TRUE(accepts("127.0.0.1", p.port));
  EXPECT_FALSE(p.ctx->admission.peer_serving.load());

  p.peer_tx.send(true);
  ASSERT_TRUE(eventually([&] { return accepts("127.0.0.2", p.port); }));
  EXPECT_TRUE(p.ctx->admission.peer_serving.load());
  EXPECT_TRUE(accepts("127.0.0.1", p.port)) << "the loopback listener stays beside the LAN one";

  // Off again: back on the loopback address; a connection accepted before stays open.
  asio::io_context io;
  asio::ip::tcp::socket open(io);
  open.connect({asio::ip::make_address("127.0.0.2"), p.port});
  auto healthz = [&] {
    asio::write(open, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    char buf[512];
    boost::system::error_code ec;
    const std::size_t n = open.read_some(asio::buffer(buf), ec);
    return std::string(buf, n).starts_with("HTTP/1.1 200");
  };
  EXPECT_TRUE(healthz());
  p.peer_tx.send(false);
  ASSERT_TRUE(eventually([&] { return !accepts("127.0.0.2", p.port); }));
  EXPECT_TRUE(accepts("127.0.0.1", p.port));
  EXPECT_TRUE(healthz());

  // The sender gone: the task ends normally.
  p.peer_tx = {};
  ASSERT_TRUE(eventually([&] { return p.task.is_finished(); }));
  auto r = runtime::block_on(rt, p.task.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(Listener, AFailedLanBindServesLoopbackAndIsRetriedEveryThirtySeconds) {
  vurn_core::log::Capture capture;
  Proxy p(rt, clock);
  p.ctx->listener.lan_host = "192.0.2.1";  // an address of no interface here: the bind fails
  p.peer_tx.send(true);
  ASSERT_TRUE(p.start());
  EXPECT_TRUE(accepts("127.0.0.1", p.port));
  EXPECT_EQ(capture.count(vurn_core::log::Level::Warn, "LAN bind failed; serving loopback and retrying"), 1u);
  // The retry's timer is armed after the warning: time moves only once it waits.
  ASSERT_TRUE(clock.wait_for_timer_at(clock.now() + 30s));
  clock.advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(capture.count(vurn_core::log::Level::Warn, "LAN bind failed; serving loopback and retrying"), 1u);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] {
    return capture.count(vurn_core::log::Level::Warn, "LAN bind failed; serving loopback and retrying") == 2u;
  }));
  EXPECT_TRUE(eventually([&] { return accepts("127.0.0.1", p.port); }));
}

// One cap of 512 loopback connections for the serving port and the Claude gateway's listener
// together: the 513th connection is closed unanswered on either, and once one closes the
// gateway's listener answers again.
TEST_F(Listener, TheGatewaysListenerCountsInTheServingPortsCap) {
  Proxy p(rt, clock);
  ASSERT_TRUE(p.start());
  const std::uint16_t own = p.ctx->listener.own_port.load();
  ASSERT_NE(own, 0);
  EXPECT_FALSE(p.ctx->listener.own_missing.load());
  asio::io_context io;
  // Whether a request on `s` is answered; it stays open for the next one.
  auto healthz = [](asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), ec);
    char buf[512];
    const std::size_t n = ec ? 0 : s.read_some(asio::buffer(buf), ec);
    return std::string(buf, n).starts_with("HTTP/1.1 200");
  };
  auto open = [&](std::uint16_t port) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  };
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  for (int i = 0; i < 512; ++i) {
    held.push_back(open(i % 2 == 0 ? p.port : own));
    ASSERT_TRUE(healthz(*held.back())) << "connection " << i;
  }
  for (const std::uint16_t port : {own, p.port}) {
    auto over = open(port);
    EXPECT_FALSE(healthz(*over)) << "the 513th connection, on port " << port;
  }
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    auto next = open(own);
    return healthz(*next);
  }));
}

// Brings the loopback interface of a network namespace of this process's own up.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP) &&
                  ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

// All interfaces (0.0.0.0), as a person's agent binds them, beside loopback: peer serving turned
// on and off again and again, while another account tries to take the port at 127.0.0.1, [::1]
// and 0.0.0.0 as fast as it can. It never gets it, and the agent answers on loopback throughout.
// The test runs itself again in a network namespace of its own, whose only interface is
// loopback, so that nothing is bound on a real interface.
TEST_F(Listener, AllInterfacesAreBoundBesideLoopbackAndAnotherAccountNeverGetsThePort) {
  const char* inside = std::getenv("VURN_TEST_PRIVATE_NETWORK");
  if (inside == nullptr) {
    if (!vurn_test::can_play_another_account() || std::system("command -v unshare >/dev/null") != 0) {
      GTEST_SKIP() << "needs root, setpriv and unshare for a network of its own and a second account";
    }
    const vurn_test::TempDir dir;
    const auto log = dir.path() / "inside.log";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string command = "VURN_TEST_PRIVATE_NETWORK=" + dir.path().string() + " unshare --net -- '" +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=Listener." + name + " >'" + log.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << vurn_test::slurp(log);
    EXPECT_NE(vurn_test::slurp(log).find("[  PASSED  ] 1 test."), std::string::npos) << vurn_test::slurp(log);
    return;
  }
  ASSERT_TRUE(loopback_up());
  Proxy p(rt, clock);
  ASSERT_EQ(p.ctx->listener.lan_host, "0.0.0.0") << "the address a person's agent binds";
  ASSERT_TRUE(p.start());
  const std::string at = ":" + std::to_string(p.port);
  const std::vector<std::string> addresses = {"127.0.0.1" + at, "::1" + at, "0.0.0.0" + at};
  const std::filesystem::path folder = inside;
  vurn_test::OtherAccountBinder first(addresses, folder / "first.log",
                                      vurn_test::OtherAccountBinder::Mode::until_dropped);
  vurn_test::OtherAccountBinder second(addresses, folder / "second.log",
                                       vurn_test::OtherAccountBinder::Mode::until_dropped);
  ASSERT_TRUE(first.trying());
  ASSERT_TRUE(second.trying());
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    for (const bool peer : {true, false}) {
      p.peer_tx.send(peer);
      ASSERT_TRUE(eventually([&] {
        return vurn_test::has_unseen(p.lan_rx) && p.lan_rx.borrow_and_update() == peer;
      })) << "reachable from other hosts while peer serving is on";
      EXPECT_TRUE(accepts("127.0.0.1", p.port));
      EXPECT_TRUE(accepts("::1", p.port));
    }
  }
  EXPECT_EQ(first.got(), "");
  EXPECT_EQ(second.got(), "");
}

}  // namespace
}  // namespace serve_test
