// The running agent's own telemetry round: its device sample reads the GPU watch (here over the
// management library's stand-in) on the agent's clock, every round trims the logs, also within
// the minute in which the upkeep round's own trim waits, and its analytics batches leave through
// the publisher, which tells the loop what Brennix took.

#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/built.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
using R = dm::AgentRequest;

// How many analytics puts carry an event named `name`.
std::size_t puts_of(AgentHarness& h, const std::string& name) {
  std::size_t n = 0;
  for (const auto& p : h.puts_with("/analytics")) n += p.payload.find('"' + name + '"') != std::string::npos ? 1 : 0;
  return n;
}

TEST(AgentTelemetry, TheMetricsMessageCarriesTheGpuLoad) {
  ScopedEnv devices("FAKE_NVML_DEVICES", std::string("37,12"));
  AgentHarness h;
  h.deps.gpu_probe.nvml_file = vurn_test::built::fake_nvml();
  h.deps.gpu_probe.smi_program = (h.root() / "no-nvidia-smi").string();
  h.deps.gpu_probe.drm_folder = h.root() / "no-drm";
  h.start_connected();
  ASSERT_TRUE(eventually([&] { return !h.puts_with("/metrics/").empty(); }));
  const auto metrics = h.puts_with("/metrics/").front().payload;
  EXPECT_NE(metrics.find(R"("gpu_usage":37.0)"), std::string::npos) << metrics;
  EXPECT_TRUE(h.stop());
}

// The LAN address the settings name for peers is the one the metrics message advertises, with the
// serving proxy's port.
TEST(AgentTelemetry, TheMetricsMessageAdvertisesTheAddressTheSettingsName) {
  AgentHarness h;
  h.settings.serve_advertise = "10.9.8.7";
  h.settings.serve_port = 8123;
  vc::state::desired::DesiredState desired;
  desired.peer_serving_enabled = true;
  ASSERT_TRUE(vc::state::desired::save_desired_state(desired, h.root()));
  h.start_connected();
  ASSERT_TRUE(eventually([&] { return !h.puts_with("/metrics/").empty(); }));
  const auto metrics = h.puts_with("/metrics/").front().payload;
  EXPECT_NE(metrics.find(R"("serving_endpoint":"http://10.9.8.7:8123")"), std::string::npos) << metrics;
  EXPECT_TRUE(h.stop());
}

TEST(AgentTelemetry, EveryRoundTrimsTheLogs) {
  AgentHarness h;
  h.start();
  ASSERT_TRUE(h.idle()) << "the start's own trim and first round are over";
  const auto log = vc::logs_dir(h.root()) / "engine.log";
  put(log, std::string(11 << 20, 'x') + "\n");  // over the 10 MiB a log file may hold
  // 5 s after the start's trim: the upkeep round is not due to trim, the telemetry round is.
  h.advance(5s);
  EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(log) <= (1u << 20) + 64; }))
      << std::filesystem::file_size(log);
  EXPECT_TRUE(h.stop());
}

// Starts connected with consent, queues an event while every put stalls, and lets the next round
// hand it out.
void hand_out_behind_a_stalled_put(AgentHarness& h) {
  h.write_consent(true);
  h.start_connected();
  ASSERT_TRUE(h.idle());
  h.zenoh.hang_puts(true);
  h.send(R{R::SetupOpened{}});
  ASSERT_TRUE(eventually([&] { return h.analytics_events("vurn_setup_opened") == 1; }));
  h.advance(dm::kDefaultTelemetryPeriod);
  ASSERT_TRUE(eventually([&] { return h.zenoh.hung_puts() == 1; }));
}

// Brennix takes a batch: the event leaves the saved queue (it is in flight). A failed put keeps
// it queued for the next round.
TEST(AgentTelemetry, AnalyticsBatchesLeaveThroughThePublisher) {
  vurn_core::log::Capture cap;
  AgentHarness h;
  h.write_consent(true);
  h.start_connected();
  ASSERT_TRUE(h.idle());
  h.zenoh.fail_puts("link down");
  h.send(R{R::SetupOpened{}});
  ASSERT_TRUE(eventually([&] { return h.analytics_events("vurn_setup_opened") == 1; }));
  h.advance(dm::kDefaultTelemetryPeriod);
  ASSERT_TRUE(eventually([&] { return cap.count(vurn_core::log::Level::Debug, "analytics not sent; kept for later") == 1; }));
  EXPECT_EQ(h.analytics_events("vurn_setup_opened"), 1u) << "kept";

  h.zenoh.fail_puts(std::nullopt);
  h.advance(dm::kDefaultTelemetryPeriod);
  ASSERT_TRUE(eventually([&] { return puts_of(h, "vurn_setup_opened") == 1; }));
  EXPECT_TRUE(eventually([&] { return h.analytics_events("vurn_setup_opened") == 0; })) << "taken: in flight, not saved";
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(puts_of(h, "vurn_setup_opened"), 1u);
}

// A put that stalls holds up what is queued behind it on the publisher, not the loop; when the
// session goes, the batch it held comes back to the queue and goes once on the next session.
TEST(AgentTelemetry, AStalledAnalyticsPutDoesNotHoldTheLoop) {
  AgentHarness h;
  ASSERT_NO_FATAL_FAILURE(hand_out_behind_a_stalled_put(h));
  // The loop is back on its timers and runs its next rounds.
  for (int i = 0; i < 2; ++i) h.advance(dm::kDefaultTelemetryPeriod);
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(h.zenoh.hung_puts(), 1u);
  EXPECT_EQ(h.analytics_events("vurn_setup_opened"), 1u);

  // 30 s without a router: the session is dropped and the stalled put with it.
  h.zenoh.set_router_up(false);
  for (int i = 0; i < 7; ++i) h.advance(dm::kDefaultTelemetryPeriod);
  ASSERT_TRUE(eventually([&] { return h.zenoh.closes() == 1; }));
  EXPECT_TRUE(eventually([&] { return h.zenoh.hung_puts() == 0; }));
  EXPECT_EQ(h.analytics_events("vurn_setup_opened"), 1u) << "back in the queue";
  h.zenoh.hang_puts(false);
  h.zenoh.set_router_up(true);
  h.advance(2s);
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 2; }));
  h.advance(dm::kDefaultTelemetryPeriod);
  ASSERT_TRUE(eventually([&] { return puts_of(h, "vurn_setup_opened") == 1; }));
  EXPECT_TRUE(eventually([&] { return h.analytics_events("vurn_setup_opened") == 0; }));
  h.advance(dm::kDefaultTelemetryPeriod);
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(puts_of(h, "vurn_setup_opened"), 1u) << "sent once";
  EXPECT_TRUE(h.stop());
}

// A batch still out when the agent stops (its put outlasts the 3 s the offline message waits)
// stays in the saved queue.
TEST(AgentTelemetry, ABatchStillOutAtShutdownStaysSaved) {
  AgentHarness h;
  ASSERT_NO_FATAL_FAILURE(hand_out_behind_a_stalled_put(h));
  h.send(R{R::Shutdown{}});
  h.advance_to_just_before(3s);
  h.clock.advance(1ms);
  EXPECT_TRUE(h.join());
  EXPECT_EQ(h.analytics_events("vurn_setup_opened"), 1u);
  EXPECT_EQ(puts_of(h, "vurn_setup_opened"), 0u);
}

}  // namespace
