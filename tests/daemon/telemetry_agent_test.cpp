// The running agent's own telemetry round: its device sample reads the GPU watch (here over the
// management library's stand-in) on the agent's clock, and every round trims the logs, also
// within the minute in which the upkeep round's own trim waits.

#include "tests/daemon/agent_harness.hpp"
#include "core/foundation/root.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;

TEST(AgentTelemetry, TheMetricsMessageCarriesTheGpuLoad) {
  ScopedEnv devices("FAKE_NVML_DEVICES", std::string("37,12"));
  AgentHarness h;
  h.deps.gpu_probe.nvml_file = VURN_FAKE_NVML;
  h.deps.gpu_probe.smi_program = (h.root() / "no-nvidia-smi").string();
  h.deps.gpu_probe.drm_folder = h.root() / "no-drm";
  h.start_connected();
  ASSERT_TRUE(eventually([&] { return !h.puts_with("/metrics/").empty(); }));
  const auto metrics = h.puts_with("/metrics/").front().payload;
  EXPECT_NE(metrics.find(R"("gpu_usage":37.0)"), std::string::npos) << metrics;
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

}  // namespace
