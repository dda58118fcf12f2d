#include <gtest/gtest.h>

#include "core/engines/llm/log_scan.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/squatter.hpp"

namespace scan = vurn_core::engines::llm::log_scan;
using scan::GpuFailure;
using scan::GpuFailureKind;
using State = vurn_core::engines::EngineModelState;
using Event = vurn_core::engines::EngineEvent;

TEST(LogScan, OffloadedLayers) {
  using P = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::pair<const char*, P> cases[] = {
      {"load_tensors: offloaded 20/33 layers to GPU", P{{20, 33}}},
      {"offloaded 33/33 layers to GPU\n", P{{33, 33}}},
      {"offloaded x/33 layers to GPU\nlater: offloaded  +7 / 9 layers to GPU", P{{7, 9}}},
      {"offloaded 4294967296/1 layers to GPU", std::nullopt},
      {"offloaded 1 layers to GPU", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scan::parse_offloaded_layers(text), want) << text;
}

TEST(LogScan, PortAndErrorLines) {
  vurn_test::PortHold held;
  const std::string bind = "12:00:01.123 E srv  init: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: ";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {bind + std::to_string(held.port()),
       "Another program was using port " + std::to_string(held.port()) + ", which this model's server needs"},
      {bind + "abc", std::string("This model's server couldn't listen on its port")},
      {"0.1 W warning line\n0.2 EE not an error\n0.3 E   model file missing  \n0.4 E second", std::string("model file missing")},
      {"0.1 E " + std::string(301, 'x'), std::string(300, 'x') + "\xE2\x80\xA6"},
      {"0.1 E " + std::string(300, 'x'), std::string(300, 'x')},
      {"E no time stamp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scan::classify_port_error(text), want) << text;
  // A port nobody holds (outside the ephemeral range, where no outgoing connection takes it).
  const std::uint16_t free_port = vurn_test::free_port_run(1);
  ASSERT_NE(free_port, 0);
  EXPECT_EQ(scan::classify_port_error(bind + std::to_string(free_port)),
            "This model's server couldn't listen on port " + std::to_string(free_port));
}

TEST(LogScan, GpuFailures) {
  vurn_test::ScopedEnv home("HOME", "/home/alice");
  const std::string cuda = "CUDA error: no kernel image is available for execution on the device";
  const std::pair<std::string, std::optional<GpuFailure>> cases[] = {
      {"ggml_cuda: " + cuda + " in /home/alice/x", GpuFailure{GpuFailureKind::Cuda, cuda + " in ~/x"}},
      {"no kernel image is available for execution on the device", std::nullopt},
      {"cuda error: the provided PTX was compiled with an unsupported toolchain",
       GpuFailure{GpuFailureKind::Cuda, "cuda error: the provided PTX was compiled with an unsupported toolchain"}},
      {"  ggml_vulkan: vk::Queue::submit: ErrorDeviceLost  ",
       GpuFailure{GpuFailureKind::Vulkan, "ggml_vulkan: vk::Queue::submit: ErrorDeviceLost"}},
      {"Vulkan: errorINCOMPATIBLEdriver", GpuFailure{GpuFailureKind::Vulkan, "Vulkan: errorINCOMPATIBLEdriver"}},
      {"vulkan: ErrorOutOfDeviceMemory", std::nullopt},
      {"l1\nl2\nvk:: ErrorDeviceLost third\nl4\nl5\nl6\n" + cuda + "\nl8\nl9\nl10",
       GpuFailure{GpuFailureKind::Vulkan, "vk:: ErrorDeviceLost third"}},
      {"CUDA error: device kernel image is invalid " + std::string(400, 'z'),
       GpuFailure{GpuFailureKind::Cuda, ("CUDA error: device kernel image is invalid " + std::string(400, 'z')).substr(0, 300)}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scan::classify_gpu_failure(text), want) << text;
}

TEST(LogScan, LogNames) {
  EXPECT_EQ(scan::sanitize_log_name("qwen3 8b/q4"), "qwen3_8b_q4");
  EXPECT_EQ(scan::sanitize_log_name("caf\xC3\xA9-1.0_x"), "caf_-1.0_x");
  EXPECT_EQ(scan::sanitize_log_name("\xF0\x9F\x98\x80!"), "__");
  EXPECT_EQ(scan::model_log_name("/data", "a b"), std::filesystem::path("/data/logs/llm-a_b.log"));
  EXPECT_EQ(scan::clip_log_text("  \xC3\xA9" + std::string(300, 'y') + " "), "\xC3\xA9" + std::string(299, 'y') + "\xE2\x80\xA6");
}

TEST(LogScan, BatchEvents) {
  std::map<std::string, State> last{{"a", State::Starting}, {"b", State::Ready}, {"c", State::Starting}};
  const std::map<std::string, std::string> texts{
      {"a", "0.1 E model failed to load\nCUDA error: a PTX JIT compilation failed"},
      {"b", "vk:: ErrorDeviceLost"},
      {"d", "offloaded 20/33 layers to GPU"},
  };
  const std::vector<std::pair<std::string, State>> batch{
      {"d", State::Ready}, {"a", State::Stopped}, {"b", State::Stopped}, {"c", State::Stopped}};
  auto events = scan::scan_model_batch(batch, last, texts);
  ASSERT_EQ(events.size(), 5u);
  auto* failed = std::get_if<Event::ModelFailed>(&events[0].kind);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->alias, "a");
  EXPECT_EQ(failed->error, "model failed to load");
  auto* gpu_a = std::get_if<Event::GpuBuildFailed>(&events[1].kind);
  ASSERT_TRUE(gpu_a);
  EXPECT_EQ(gpu_a->error, "CUDA error: a PTX JIT compilation failed");
  EXPECT_EQ(gpu_a->engine, "llm");
  auto* gpu_b = std::get_if<Event::GpuBuildFailed>(&events[2].kind);
  ASSERT_TRUE(gpu_b) << "a ready model that stopped: no start failure, but the GPU failure";
  EXPECT_EQ(gpu_b->alias, "b");
  auto* states = std::get_if<Event::ModelStates>(&events[3].kind);
  ASSERT_TRUE(states);
  EXPECT_EQ(states->states, batch);
  auto* partly = std::get_if<Event::PartlyOnCpu>(&events[4].kind);
  ASSERT_TRUE(partly);
  EXPECT_EQ(partly->alias, "d");
  EXPECT_EQ(partly->on_gpu, 20u);
  EXPECT_EQ(partly->total, 33u);
  EXPECT_EQ(last.at("d"), State::Ready);
  EXPECT_EQ(last.at("a"), State::Stopped);

  // No change that matters, or no text: the states alone.
  auto again = scan::scan_model_batch({{"a", State::Stopped}, {"c", State::Starting}}, last, texts);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Event::ModelStates>(again[0].kind));
}

// A port another account's program holds is named as that account's: it may be answering as the
// model there.
TEST(LogScan, APortAnotherAccountHoldsIsNamedAsThatAccounts) {
  if (!vurn_test::can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  vurn_test::TempDir dir;
  const std::uint16_t port = vurn_test::free_port_run(1);
  ASSERT_NE(port, 0);
  vurn_test::Squatter other(port, dir.path() / "other.log");
  ASSERT_TRUE(other.listening());
  EXPECT_EQ(
      scan::classify_port_error(
          "12:00:01.123 E srv  init: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " +
          std::to_string(port)),
      "Another account's program was using port " + std::to_string(port) + ", which this model's server needs");
}

// A model whose server couldn't bind its port fails with a mark when another account's program
// held the port (the failure then lasts only while that program is found there), and without one
// when a program of this account did.
TEST(LogScan, AStartFailureOnAPortAnotherAccountHoldsIsMarked) {
  if (!vurn_test::can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  for (const bool another : {true, false}) {
    SCOPED_TRACE(another ? "another account's program" : "a program of this account");
    vurn_test::TempDir dir;
    const std::uint16_t port = vurn_test::free_port_run(1);
    ASSERT_NE(port, 0);
    vurn_test::Squatter other(port, dir.path() / "other.log", vurn_test::SquatterOptions{"127.0.0.1", another});
    ASSERT_TRUE(other.listening());
    std::map<std::string, State> last{{"a", State::Starting}};
    const std::map<std::string, std::string> texts{
        {"a", "12:00:01.123 E srv  init: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " +
                  std::to_string(port)}};
    const auto events = scan::scan_model_batch({{"a", State::Stopped}}, last, texts);
    ASSERT_FALSE(events.empty());
    const auto* failed = std::get_if<Event::ModelFailed>(&events[0].kind);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->port_held, another) << failed->error;
    EXPECT_EQ(scan::another_accounts_port(failed->error), another) << failed->error;
  }
}
