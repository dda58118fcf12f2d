// The running agent's serving port stays its own while peer serving comes and goes: another
// account that tries to bind it at 127.0.0.1 or [::1] as fast as it can never gets it, neither at
// the LAN bind's re-checks every 30 s (on the manual clock) nor when peer serving is turned on or
// off, and the agent answers on both loopback addresses throughout. The Claude gateway's way to
// the serving proxy counts in the one answer for Claude apps: without it, no Claude app is served.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "core/foundation/log.hpp"
#include "core/serve/proxy.hpp"
#include "core/status/app_serving.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/port_hold.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Whether the agent itself answers GET /healthz at host:port (another program's listener sends
// nothing of the kind).
bool agent_answers(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(host), port}, ec);
  if (ec) return false;
  asio::write(
      s, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")), ec);
  std::string reply;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply.starts_with("HTTP/1.1 200");
}

struct ServingAgent : AgentHarness {
  std::uint16_t port = free_port_run(1);

  ServingAgent(const std::string& lan_host, bool peer_serving) {
    settings.serve_port = port;
    deps.serving_proxy = true;
    deps.serve_lan_host = lan_host;
    write_session(session());
    vc::state::desired::DesiredState desired;
    desired.peer_serving_enabled = peer_serving;
    EXPECT_TRUE(vc::state::desired::save_desired_state(desired, root()));
  }
  void start_serving() {
    start();
    ASSERT_TRUE(eventually([&] { return put_on("tavro/devices/d1/status").has_value(); }));
    ASSERT_TRUE(eventually([&] { return agent_answers("127.0.0.1", port); })) << "the proxy listens";
  }
  // Peer serving turned on or off by Brennix; true once its answer is in.
  bool peer_serving(bool on, const std::string& id) {
    inbox(R"({"type":"UPDATE_AGENT_CONFIG","id":")" + id +
          R"(","agent_config":{"routing":{"kind":"local"},"peer_serving":{"enabled":)" + (on ? "true" : "false") +
          "}}}");
    return eventually([&] { return put_on("tavro/devices/d1/commands/" + id + "/result").has_value(); });
  }
  // The loopback addresses at the serving port are the agent's, and the status says so.
  void expect_port_ours() {
    EXPECT_TRUE(agent_answers("127.0.0.1", port));
    EXPECT_TRUE(agent_answers("::1", port));
    EXPECT_TRUE(eventually([&] { return !status().serve_problem.has_value(); }))
        << status().serve_problem.value_or("");
  }
};

TEST(ServingPort, AnotherAccountNeverGetsItWhilePeerServingComesAndGoes) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  struct Case {
    const char* name;
    const char* lan_host;
    bool peer_at_start;
  };
  for (const Case c : {Case{"the LAN bind fails and is tried again every 30 s", "192.0.2.1", true},
                       Case{"peer serving turned on and off", "127.0.0.2", false}}) {
    SCOPED_TRACE(c.name);
    vurn_core::log::Capture capture;
    ServingAgent h(c.lan_host, c.peer_at_start);
    ASSERT_NE(h.port, 0);
    h.start_serving();
    const std::vector<std::string> ours = {"127.0.0.1:" + std::to_string(h.port), "::1:" + std::to_string(h.port)};
    OtherAccountBinder first(ours, h.root() / "first.log", OtherAccountBinder::Mode::until_dropped);
    OtherAccountBinder second(ours, h.root() / "second.log", OtherAccountBinder::Mode::until_dropped);
    ASSERT_TRUE(first.trying());
    ASSERT_TRUE(second.trying());
    for (int round = 1; round <= 4; ++round) {
      SCOPED_TRACE(round);
      if (c.peer_at_start) {
        const std::size_t before =
            capture.count(vurn_core::log::Level::Warn, "LAN bind failed; serving loopback and retrying");
        h.advance(vurn_core::serve::kLanRecheck);
        ASSERT_TRUE(eventually([&] {
          return capture.count(vurn_core::log::Level::Warn, "LAN bind failed; serving loopback and retrying") >
                 before;
        })) << "the LAN bind is tried again";
      } else {
        ASSERT_TRUE(h.peer_serving(true, "on" + std::to_string(round)));
        ASSERT_TRUE(eventually([&] { return agent_answers(c.lan_host, h.port); }));
        h.expect_port_ours();
        ASSERT_TRUE(h.peer_serving(false, "off" + std::to_string(round)));
        ASSERT_TRUE(eventually([&] { return !agent_answers(c.lan_host, h.port); }));
      }
      h.expect_port_ours();
    }
    EXPECT_EQ(first.got(), "");
    EXPECT_EQ(second.got(), "");
    EXPECT_TRUE(h.stop());
  }
}

// The serving proxy's listener for the Claude gateway can't be opened: the agent serves the other
// apps, and no Claude app (the one answer the connect command, the prompt and the upkeep go by),
// and the status says why.
TEST(ServingPort, AGatewayThatCantReachTheProxyServesNoClaudeApp) {
  ServingAgent h("127.0.0.2", false);
  h.deps.serve_own_host = "192.0.2.1";  // an address of no interface here: the bind fails
  h.start_serving();
  ASSERT_TRUE(eventually([&] { return h.status().claude_gateway_cut_off; }));
  const auto ports = vurn_core::status::app_ports(h.status());
  EXPECT_EQ(vurn_core::status::why_apps_miss_the_agent(ports, false), std::nullopt);
  EXPECT_EQ(vurn_core::status::why_apps_miss_the_agent(ports, true),
            "the Claude gateway can't reach Tessaryn Vurn's local API; restart Tessaryn Vurn");
  EXPECT_TRUE(h.stop());
}

}  // namespace
