// The breaker through the running agent's telemetry rounds: a cloud destination that keeps failing
// while this computer is offline is reported in the metrics message's routing object, and the one
// connectivity watch of the run tries its provider every round and lets the destination be tried
// again as soon as the provider answers, well before its hold-off ends.

#include <future>

#include "tests/daemon/agent_harness.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/raw_http.hpp"
#include "core/reporting/metrics.hpp"
#include "core/foundation/log.hpp"
#include "core/policy/document.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
using vurn_core::log::Capture;
using vurn_core::log::Level;
namespace metrics = vurn_core::reporting::metrics;

// A provider address whose name the system refuses to look up (a label longer than 63 bytes
// under the reserved .invalid domain): every attempt fails as it does offline, and nothing is
// sent anywhere.
std::string unresolvable_base() { return "http://" + std::string(64, 'x') + ".invalid/v1"; }

struct Offline : AgentHarness {
  std::uint16_t serve_port = 0;  // the proxy's, once it listens
  std::mutex mu;
  std::vector<metrics::ProbeTarget> probed;
  std::atomic<bool> reachable{false};

  Offline() {
    settings.serve_port = 0;  // a port of the system's choosing
    api = std::make_shared<FakeControlApi>(vc::control::Identity{"d1", "key-secret", "https://api.test/api/v1", {}, {}});
    {
      auto lk = api->lock();
      api->scripts().keys["k"] = {vc::control::Answer<vc::control::Key>{200, vc::control::Key{"sk-cloud"}, {}}};
    }
    deps.serving_proxy = true;
    deps.cloud_base_url = [](const vc::policy::CloudProvider&) { return unresolvable_base(); };
    deps.connectivity_probe = [this](const metrics::ProbeTarget& t) -> boost::asio::awaitable<bool> {
      {
        std::lock_guard lk(mu);
        probed.push_back(t);
      }
      co_return reachable.load();
    };
    auto doc = vc::json::parse(R"({"policy_id":"p1","policy_source":"pinned","revision":"1",)"
                               R"("default":{"kind":"key","key_id":"k","provider":"openai","model":"gpt-x"},)"
                               R"("refs":{"key_ids":["k"]}})");
    auto policy = vc::policy::deserialize_routing_policy(*doc, vc::policy::Mode::Value);
    EXPECT_TRUE(policy);
    vc::state::desired::DesiredState desired;
    desired.routing_policy = *policy;
    desired.telemetry_interval_secs = 10;
    EXPECT_TRUE(vc::state::desired::save_desired_state(desired, root()));
  }

  std::size_t probes() {
    std::lock_guard lk(mu);
    return probed.size();
  }
  // One chat request; the retry after the failed attempt waits 200 ms on the agent's clock.
  std::string chat() {
    auto reply = std::async(std::launch::async, [port = serve_port] {
      const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})";
      return raw_http_exchange(port,
                               "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body,
                               10);
    });
    if (clock.wait_for_timer_within(200ms, std::chrono::seconds(5))) clock.advance(200ms);
    return reply.get();
  }
  // The routing object of the newest metrics message.
  std::string last_routing() {
    auto all = puts_with("/metrics/");
    if (all.empty()) return {};
    auto v = vc::json::parse(all.back().payload);
    if (!v || !v->find("routing")) return {};
    return vc::json::write_compact(*v->find("routing"));
  }
};

TEST(Connectivity, AnOfflineCloudDestinationIsReportedAndTriedAgainOnceItsProviderAnswers) {
  Capture cap;
  Offline h;
  h.start_connected();
  h.serve_port = h.held_serve_port();
  ASSERT_NE(h.serve_port, 0);
  // The provider key has arrived and the proxy listens.
  ASSERT_TRUE(eventually([&] { return !raw_http_exchange(h.serve_port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").empty(); }));
  ASSERT_TRUE(eventually([&] {
    const auto calls = h.api->calls();
    return std::find(calls.begin(), calls.end(), "provider_key k") != calls.end();
  }));
  ASSERT_TRUE(h.idle());
  std::this_thread::sleep_for(50ms);

  // Offline: the first failure holds the destination off at once.
  EXPECT_TRUE(h.chat().starts_with("HTTP/1.1 5"));
  ASSERT_EQ(cap.count(Level::Warn, "destination failing; holding it off"), 1u);
  EXPECT_EQ(*cap.at(Level::Warn, "destination failing; holding it off")[0].field("offline"), "true");
  // Every round tries the provider, one watch at a time, while it does not answer.
  for (int i = 0; i < 3; ++i) h.advance(10s);
  ASSERT_TRUE(eventually([&] { return h.probes() >= 3; }));
  {
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.probed.front(), (metrics::ProbeTarget{"api.openai.com", 443}));
  }
  // Failing for three minutes: the metrics message lists it.
  for (int i = 0; i < 16; ++i) h.advance(10s);
  ASSERT_TRUE(h.idle());
  const auto failed_before = cap.count(Level::Debug, "failed");
  EXPECT_TRUE(h.chat().starts_with("HTTP/1.1 5"));
  EXPECT_EQ(cap.count(Level::Debug, "failed"), failed_before + 1) << "the hold-off had passed: one probe";
  h.advance(10s);
  ASSERT_TRUE(eventually([&] { return h.last_routing().find("failing_destinations") != std::string::npos; })) << h.last_routing();
  EXPECT_NE(h.last_routing().find(R"("failing_destinations":[{"destination":{"kind":"key","key_id":"k","provider":"openai","model":"gpt-x"},"rule_id":null,"failure_class":"outage","since":)"),
            std::string::npos)
      << h.last_routing();

  // The provider answers again: the next round's watch clears the mark, and the destination is
  // tried at once, not after the rest of its hold-off.
  h.reachable = true;
  h.advance(10s);
  ASSERT_TRUE(eventually([&] { return cap.count(Level::Info, "reachable again after being offline") == 1; }));
  EXPECT_NE(cap.at(Level::Info, "reachable again after being offline")[0].field("destination")->find(R"("provider":"openai")"),
            std::string::npos);
  ASSERT_TRUE(h.idle());
  const auto skipped = cap.count(Level::Debug, "skipped: failing repeatedly, held off for now");
  const auto failed = cap.count(Level::Debug, "failed");
  (void)h.chat();
  EXPECT_EQ(cap.count(Level::Debug, "failed"), failed + 1) << "tried again";
  EXPECT_EQ(cap.count(Level::Debug, "skipped: failing repeatedly, held off for now"), skipped + 1)
      << "only the retry of that request, after its new failure";
  EXPECT_TRUE(h.stop());
}

}  // namespace
