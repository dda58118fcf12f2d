#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/fake_llama_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/engines/gpu.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/clock.hpp"

namespace gpu = vurn_core::engines::gpu;
using gpu::DeviceListing;
using gpu::GpuView;
using vurn_core::log::Capture;
using vurn_core::log::Level;
using vurn_test::FakeListing;
using vurn_test::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;
const std::string kVulkanLine = "  Vulkan0: Test GPU (24560 MiB, 23000 MiB free)\n";

class Gpu : public ::testing::Test {
 protected:

  std::filesystem::path install(FakeListing l) {
    l.runs_file = runs;
    vurn_test::install_fake_llama_server(build, l);
    return build;
  }
  std::size_t count() const { return vurn_test::fake_llama_server_runs(runs); }

  vurn_core::runtime::ManualClock clock;
  gpu::GpuProbe probe{clock};
  TempDir dir;
  std::filesystem::path build = dir / "engines/llm/llama";
  std::filesystem::path runs = dir / "runs";
};

}  // namespace

TEST(GpuLines, DeviceLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<GpuView> want;
  };
  const Case cases[] = {
      {"listing line", kVulkanLine, GpuView{"Vulkan0", "Test GPU", 24560 * MiB, 23000 * MiB}},
      {"parentheses in the name", "CUDA0: NVIDIA (rev a1) X (8192 MiB, +100 MiB free)",
       GpuView{"CUDA0", "NVIDIA (rev a1) X", 8192 * MiB, 100 * MiB}},
      {"colon in the name", "CUDA1: A: B ( 10 MiB,  0 MiB free)", GpuView{"CUDA1", "A: B", 10 * MiB, 0}},
      {"total of 0", "Vulkan0: G (0 MiB, 0 MiB free)", std::nullopt},
      {"figure of 2^44", "Vulkan0: G (17592186044416 MiB, 1 MiB free)", std::nullopt},
      {"largest figure", "Vulkan0: G (17592186044415 MiB, 1 MiB free)", GpuView{"Vulkan0", "G", 17592186044415 * MiB, MiB}},
      {"header", "Available devices:", std::nullopt},
      {"no free part", "Vulkan0: G (10 MiB)", std::nullopt},
      {"minus sign", "Vulkan0: G (10 MiB, -1 MiB free)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = gpu::parse_device_lines(c.line);
    EXPECT_EQ(got.empty() ? std::nullopt : std::optional<GpuView>(got[0]), c.want) << c.name;
  }
  EXPECT_EQ(gpu::parse_device_lines("Available devices:\n" + kVulkanLine + "CUDA0: B (2 MiB, 1 MiB free)\r\n").size(), 2u);
}

TEST_F(Gpu, UsableMemory) {
  EXPECT_EQ(probe.cached_gpu_memory(), std::nullopt);
  EXPECT_FALSE(probe.gpu_memory_for_fit().present);
  probe.store_probed_gpus({{"CUDA0", "a", 16 * GiB, 8192 * MiB}, {"CUDA1", "b", 4 * GiB, 512 * MiB}});
  auto m = probe.cached_gpu_memory();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, 7 * GiB);
  EXPECT_EQ(m->second, (std::vector<std::string>{"a", "b"}));
  probe.store_probed_gpus({{"CUDA0", "a", 16 * GiB, 800 * MiB}});
  EXPECT_EQ(probe.cached_gpu_memory(), std::nullopt);
  EXPECT_TRUE(probe.gpu_memory_for_fit().present);
  EXPECT_EQ(probe.gpu_memory_for_fit().usable_bytes, 0u);
  probe.store_probed_gpus({});
  EXPECT_FALSE(probe.gpu_memory_for_fit().present);
  EXPECT_EQ(probe.gpu_devices_snapshot(), std::vector<GpuView>{});
}

TEST_F(Gpu, ProbeRunsAtMostOncePerMinimumAge) {
  Capture capture;
  install({.out = "Available devices:\n" + kVulkanLine});
  probe.read_gpu_memory(build, gpu::kProbeMinAge);
  EXPECT_EQ(count(), 1u);
  auto lines = capture.at(Level::Info, "GPU memory");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("device"), "Vulkan0");
  EXPECT_EQ(*lines[0].field("total_mib"), "24560");
  EXPECT_EQ(*lines[0].field("free_mib"), "23000");
  EXPECT_EQ(probe.gpu_devices_snapshot()->size(), 1u);

  clock.advance(119s);
  probe.read_gpu_memory(build, gpu::kProbeMinAge);
  EXPECT_EQ(count(), 1u) << "younger than 120 s";
  clock.advance(1s);
  probe.read_gpu_memory(build, gpu::kProbeMinAge);
  EXPECT_EQ(count(), 2u);
  probe.clear_gpu_cache();
  EXPECT_EQ(probe.gpu_devices_snapshot(), std::nullopt);
  probe.read_gpu_memory(build, gpu::kProbeMinAge);
  EXPECT_EQ(count(), 3u) << "cleared: listed again at once";

  // A failing listing keeps the cache and still counts as a probe.
  install({.err = "boom\n", .exit_code = 1});
  clock.advance(120s);
  probe.read_gpu_memory(build, gpu::kProbeMinAge);
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(capture.count(Level::Info, "GPU memory not read; sizing models by system memory"), 1u);
  EXPECT_EQ(probe.gpu_devices_snapshot()->size(), 1u);
  probe.read_gpu_memory(build, gpu::kProbeMinAge);
  EXPECT_EQ(count(), 4u);

  // A header alone stores an empty list.
  install({.out = "Available devices:\n"});
  clock.advance(121s);
  probe.read_gpu_memory(build, gpu::kProbeMinAge);
  EXPECT_EQ(probe.gpu_devices_snapshot(), std::vector<GpuView>{});
  EXPECT_EQ(capture.count(Level::Info, "no GPU found; sizing models by system memory"), 1u);
}

TEST_F(Gpu, BuildChecks) {
  TempDir home;
  vurn_test::ScopedEnv env("HOME", home.path().string());
  const std::string cuda_failure =
      "ggml_cuda_init: CUDA error: no kernel image is available for execution on the device";
  struct Case {
    const char* name;
    FakeListing listing;
    const char* kind;
    DeviceListing::Outcome outcome;
    std::string text;
    bool gpu_failure;
    bool cached;
  };
  const Case cases[] = {
      {"found", {.out = "Available devices:\n" + kVulkanLine}, "Vulkan", DeviceListing::Outcome::Found, "", false, true},
      {"only another kind", {.out = kVulkanLine}, "CUDA", DeviceListing::Outcome::Failed, "llama-server found no CUDA device",
       true, false},
      {"nothing listed", {.out = "Available devices:\n"}, "Vulkan", DeviceListing::Outcome::Failed,
       "llama-server found no Vulkan device", true, false},
      {"a GPU failure", {.err = "loading " + home.path().string() + "/lib\n" + cuda_failure + "\r\n\n  \n", .exit_code = 1}, "CUDA",
       DeviceListing::Outcome::Failed, "llama-server couldn't list its devices (exit code 1): " + cuda_failure, true,
       false},
      {"another failure", {.err = "error while loading " + home.path().string() + "/libcuda.so\n", .exit_code = 127}, "CUDA",
       DeviceListing::Outcome::Failed, "llama-server couldn't list its devices (exit code 127): error while loading ~/libcuda.so",
       false, false},
      {"a signal", {.signal = 9}, "CUDA", DeviceListing::Outcome::Failed,
       "llama-server couldn't list its devices (a signal): ", false, false},
      {"past the time limit", {.out = kVulkanLine, .hang = true}, "Vulkan", DeviceListing::Outcome::NotRun, "", false, false},
  };
  for (const auto& c : cases) {
    gpu::GpuProbeOptions options;
    const bool hangs = std::string(c.name) == "past the time limit";
    if (hangs) options.listing_limit = 300ms;
    gpu::GpuProbe probe(clock, options);
    install(c.listing);
    DeviceListing got;
    std::thread listing([&] { got = probe.list_engine_devices(build, c.kind); });
    // The listing's limit runs on the probe's clock.
    if (hangs) {
      EXPECT_TRUE(clock.wait_for_timer_within(300ms));
      clock.advance(300ms);
    }
    listing.join();
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.gpu_failure, c.gpu_failure) << c.name;
    EXPECT_EQ(probe.gpu_devices_snapshot().has_value(), c.cached) << c.name;
  }
  EXPECT_EQ(probe.list_engine_devices(dir / "nothing", "CUDA").outcome, DeviceListing::Outcome::NotRun);
  // The program ran with the build folder as its library path.
  std::ifstream in(runs);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, build.string());
}

TEST_F(Gpu, DriverDescriptionIsReadOnceByEachProbe) {
  int reads = 0;
  gpu::GpuProbe described(clock, {.read_driver = [&] {
                                    ++reads;
                                    return std::optional<std::string>("550.54 (CUDA 12.4)");
                                  }});
  EXPECT_EQ(described.gpu_driver_description(), "550.54 (CUDA 12.4)");
  EXPECT_EQ(described.gpu_driver_description(), "550.54 (CUDA 12.4)");
  EXPECT_EQ(reads, 1);
  gpu::GpuProbe none(clock, {.read_driver = [] { return std::optional<std::string>(""); }});
  EXPECT_EQ(none.gpu_driver_description(), std::nullopt) << "an empty description counts as none";
}
