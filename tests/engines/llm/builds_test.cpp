#include <gtest/gtest.h>

#include <thread>

#include "core/engines/context.hpp"
#include "core/engines/gpu.hpp"
#include "core/engines/llm/build_choice.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/engines/llm/config.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/version.hpp"
#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/manifest.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_llama_server.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/store_archives.hpp"

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
namespace builds = vurn_core::engines::llm::builds;
namespace gpu = vurn_core::engines::gpu;
namespace llm = vurn_core::engines::llm;
using builds::Unusable;
using vurn_core::log::Capture;
using vurn_core::log::Level;
using vurn_core::store::UnusableMark;
using vurn_test::FakeListing;
using vurn_test::ScopedEnv;
using vurn_test::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kVersion(vurn_core::agent_version());

TEST(UnusableBuilds, RecordsAndSkipKeys) {
  TempDir root;
  const auto file = builds::unusable_builds_path(root.path());
  EXPECT_EQ(file, root / "engines/llm/unusable-builds.json");
  EXPECT_TRUE(builds::load_unusable_builds(root.path()).empty());

  ASSERT_TRUE(builds::save_unusable_builds(root.path(), "vulkan", "s1", std::nullopt, "llama-server found no Vulkan device"));
  EXPECT_EQ(vurn_test::slurp(file),
            "[\n  {\n    \"build\": \"vulkan\",\n    \"sha256\": \"s1\",\n    \"driver\": null,\n    \"vurn\": \"" +
                kVersion + "\",\n    \"error\": \"llama-server found no Vulkan device\"\n  }\n]");
  ASSERT_TRUE(builds::save_unusable_builds(root.path(), "vulkan", "s1", std::nullopt, "again"));
  EXPECT_EQ(builds::load_unusable_builds(root.path()).size(), 1u) << "same build and sha256";
  ASSERT_TRUE(builds::save_unusable_builds(root.path(), "vulkan", "s2", std::nullopt, "new artifact"));
  EXPECT_EQ(builds::unusable_skip_keys(root.path(), std::nullopt),
            (std::vector<UnusableMark>{{"vulkan", "s1"}, {"vulkan", "s2"}}));

  struct Case {
    const char* name;
    std::string text;
    std::vector<UnusableMark> keys;  // under no driver
    std::size_t entries;
  };
  const std::string other = R"({"build":"cuda-12","sha256":"x","vurn":"0.0.1","error":"e"})";
  const Case cases[] = {
      {"another version's driverless entry lapses", "[" + other + "]", {}, 1},
      {"no sha256: in force but no key",
       R"([{"build":"vulkan","vurn":")" + kVersion + R"(","error":"e","extra":1}])", {}, 1},
      {"an entry under a driver", R"j([{"build":"vulkan","sha256":"d","driver":"550 (CUDA 12.4)","vurn":"0","error":"e"}])j", {}, 1},
      {"an object", R"({"build":"vulkan"})", {}, 0},
      {"a missing error", R"([{"build":"vulkan","sha256":"s","vurn":")" + kVersion + R"("}])", {}, 0},
      {"a sha256 of another type", R"([{"build":"vulkan","sha256":5,"vurn":")" + kVersion + R"(","error":"e"}])", {}, 0},
      {"not JSON", "[", {}, 0},
  };
  for (const auto& c : cases) {
    vurn_test::put(file, c.text);
    EXPECT_EQ(builds::load_unusable_builds(root.path()).size(), c.entries) << c.name;
    EXPECT_EQ(builds::unusable_skip_keys(root.path(), std::nullopt), c.keys) << c.name;
  }
  // A save drops what is no longer in force and keeps the rest.
  vurn_test::put(file, "[" + other + R"(,{"build":"vulkan","vurn":")" + kVersion + R"(","error":"e"}])");
  ASSERT_TRUE(builds::save_unusable_builds(root.path(), "cuda-12", "x", std::nullopt, "e2"));
  auto kept = builds::load_unusable_builds(root.path());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].build, "vulkan");
  EXPECT_EQ(kept[1], (Unusable{"cuda-12", "x", std::nullopt, kVersion, "e2"}));
  EXPECT_EQ(builds::unusable_skip_keys(root.path(), std::string("550 (CUDA 12.4)")), std::vector<UnusableMark>{})
      << "driverless entries do not apply under a driver";
}

TEST(UnusableBuilds, OverlappingSavesKeepEveryEntry) {
  TempDir root;
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      (void)builds::save_unusable_builds(root.path(), "cuda-" + std::to_string(i), "s", std::nullopt, "e");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds::load_unusable_builds(root.path()).size(), 8u);
}

struct Published {
  std::string name;
  std::string archive;
  std::string sha;
  std::string path;
};

// The build choice against a stand-in store whose builds carry stand-in language-model servers.
class Choice : public ::testing::Test {
 protected:
  Choice() { vurn_test::put(tools / "nvidia-smi", ""); }
  ~Choice() override { store.release(); }

  // What the engines share, as an agent that starts now has it: the driver description is read
  // once, from `driver`; the build candidates are worked out at the first choice; the store's
  // time rules run on the manual clock; `pin` is the pinned build as the settings read it.
  std::shared_ptr<vurn_core::engines::EngineContext> new_engines(gpu::GpuProbeOptions options = {},
                                                                 std::optional<std::string> pin = std::nullopt) {
    options.read_driver = [this] { return driver; };
    vurn_core::engines::EngineContextOptions context_options;
    context_options.gpu = std::move(options);
    context_options.store.artifact_base = store.base();
    context_options.store.engine_build = std::move(pin);
    return std::make_shared<vurn_core::engines::EngineContext>(store_clock, std::move(context_options));
  }

  Published build(const std::string& name, const FakeListing& listing) {
    FakeListing l = listing;
    l.runs_file = runs;
    auto bytes = vurn_test::archive_bytes(
        vurn_test::ArchiveFormat::Zip,
        {vurn_test::ArchiveEntry::file("bin/llama-server", vurn_test::fake_llama_server_script(l), 0755),
         vurn_test::ArchiveEntry::file("bin/llama-swap", "#!/bin/sh\n", 0755)});
    return {name, bytes, vurn_core::sha256_hex(bytes), "/b/" + name + "-" + std::to_string(serial++) + ".zip"};
  }

  void publish(const std::vector<Published>& llama) {
    std::vector<vurn_test::ManifestBuild> entries;
    for (const auto& b : llama) {
      entries.push_back({b.name, b.path, b.sha});
      store.serve(b.path, {200, b.archive});
    }
    Published swap = build("linux-x64", {});
    swap.path = "/swap.zip";
    store.serve(swap.path, {200, swap.archive});
    store.serve_manifest(vurn_test::manifest_json(
        {{"llama-cpp", "b1", entries}, {"llama-swap", "s1", {{"linux-x64", swap.path, swap.sha}}}}));
  }

  vurn_core::Result<std::optional<std::string>, vurn_core::CoreError> choose() {
    return rt::block_on(runtime, llm::choose_engine_build(engines, root.path(), client));
  }
  std::string skipped(const Capture& c) {
    auto lines = c.at(Level::Info, "model engine build");
    return lines.empty() ? "none" : *lines.back().field("skipped");
  }
  std::size_t listings() const { return vurn_test::fake_llama_server_runs(runs); }
  fs::path dir() const { return builds::llama_build_dir(root.path()); }

  rt::Runtime runtime;
  vurn_test::FakeStore store{runtime};
  std::shared_ptr<vurn_core::http::Client> client = std::make_shared<vurn_core::http::Client>(runtime.executor(), vurn_core::runtime::Clock::system());
  rt::ManualClock store_clock;
  TempDir root;
  TempDir tools;
  fs::path runs = tools / "runs";
  std::optional<std::string> driver;
  std::shared_ptr<vurn_core::engines::EngineContext> engines = new_engines();
  int serial = 0;
  const std::string no_vulkan = "Available devices:\n";
  const std::string vulkan = "Available devices:\n  Vulkan0: Test GPU (24560 MiB, 23000 MiB free)\n";
};

TEST_F(Choice, WithoutGpuToolsTheCpuBuildRunsUnchecked) {
  ScopedEnv path("PATH", (root / "nothing").string());
  publish({build("linux-x64-vulkan", {.out = vulkan}), build("linux-x64", {})});
  Capture capture;
  auto r = choose();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "linux-x64");
  EXPECT_EQ(listings(), 0u);
  EXPECT_EQ(skipped(capture), "[]");
  EXPECT_TRUE(fs::exists(builds::llm_engine_dir(root.path()) / "llama-swap"));
  auto line = capture.at(Level::Info, "model engine build");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(*line[0].field("driver"), "none");
  EXPECT_EQ(*line[0].field("pinned"), "false");
}

TEST_F(Choice, AFailedGpuCheckIsRecordedAndSkippedNextTime) {
  ScopedEnv path("PATH", tools.path().string());
  const Published vk = build("linux-x64-vulkan", {.out = no_vulkan});
  publish({vk, build("linux-x64", {})});
  Capture capture;
  auto r = choose();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "linux-x64");
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(capture.count(Level::Warn, "this engine build can't use the GPU here; trying the next"), 1u);
  EXPECT_EQ(skipped(capture), "[\"vulkan\", \"vulkan\"]") << "the recorded entry and this choice's failure differ";
  auto recorded = builds::load_unusable_builds(root.path());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], (Unusable{"vulkan", vk.sha, std::nullopt, kVersion, "llama-server found no Vulkan device"}));

  // The next start asks the store straight for the CPU build.
  capture.clear();
  const std::size_t vulkan_fetches = store.count(vk.path);
  r = choose();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "linux-x64");
  EXPECT_EQ(store.count(vk.path), vulkan_fetches);
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(skipped(capture), "[\"vulkan\"]");
}

TEST_F(Choice, TheDriverDescriptionDecidesWhetherAFailureStillApplies) {
  ScopedEnv path("PATH", tools.path().string());
  const std::string cuda_error = "ggml_cuda_init: CUDA error: no kernel image is available for execution on the device";
  const Published vk = build("linux-x64-vulkan", {.err = "vk::createInstance: ErrorIncompatibleDriver\n", .exit_code = 1});
  publish({vk, build("linux-x64", {})});
  driver = "550.54 (CUDA 12.4)";
  engines = new_engines();
  ASSERT_TRUE(choose());
  auto recorded = builds::load_unusable_builds(root.path());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].driver, "550.54 (CUDA 12.4)");
  EXPECT_EQ(recorded[0].error,
            "llama-server couldn't list its devices (exit code 1): vk::createInstance: ErrorIncompatibleDriver");

  // Same driver: the Vulkan build is skipped.
  const std::size_t fetches = store.count(vk.path);
  auto r = choose();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "linux-x64");
  EXPECT_EQ(store.count(vk.path), fetches);

  // A new driver (the next start reads it): the entry lapses, the Vulkan build is tried again, and
  // the save replaces it.
  driver = "560.10 (CUDA 12.6)";
  engines = new_engines();
  Capture capture;
  r = choose();
  ASSERT_TRUE(r);
  EXPECT_EQ(store.count(vk.path), fetches + 1);
  EXPECT_EQ(listings(), 2u);
  recorded = builds::load_unusable_builds(root.path());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].driver, "560.10 (CUDA 12.6)");
  EXPECT_EQ(*capture.at(Level::Info, "model engine build").back().field("driver"), "560.10 (CUDA 12.6)");
}

TEST_F(Choice, APassedCheckIsRememberedForTheSameArtifact) {
  ScopedEnv path("PATH", tools.path().string());
  const Published vk = build("linux-x64-vulkan", {.out = vulkan});
  publish({vk, build("linux-x64", {})});
  auto r = choose();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "linux-x64-vulkan");
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(vurn_test::slurp(dir() / ".build-checked"), vk.sha + " vulkan ");
  EXPECT_EQ(engines->gpu().gpu_devices_snapshot()->size(), 1u) << "the check fills the GPU cache";
  ASSERT_TRUE(choose());
  EXPECT_EQ(listings(), 1u) << "the marker matches: no listing";
}

TEST_F(Choice, AListingPastItsTimeLimitPassesUnmarked) {
  ScopedEnv path("PATH", tools.path().string());
  engines = new_engines({.listing_limit = 300ms});
  publish({build("linux-x64-vulkan", {.out = vulkan, .hang = true}), build("linux-x64", {})});
  auto choice = rt::spawn(runtime, llm::choose_engine_build(engines, root.path(), client));
  // The listing's limit runs on the engines' clock.
  ASSERT_TRUE(store_clock.wait_for_timer_within(300ms));
  store_clock.advance(300ms);
  auto joined = rt::block_on(runtime, choice.join());
  ASSERT_TRUE(joined);
  auto r = std::move(*joined);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "linux-x64-vulkan");
  EXPECT_FALSE(fs::exists(dir() / ".build-checked"));
  EXPECT_TRUE(builds::load_unusable_builds(root.path()).empty());
}

TEST_F(Choice, AnotherListingFailureIsNotRecorded) {
  ScopedEnv path("PATH", tools.path().string());
  publish({build("linux-x64-vulkan", {.err = "libvulkan.so.1: cannot open shared object file\n", .exit_code = 127}),
           build("linux-x64", {})});
  Capture capture;
  auto r = choose();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "linux-x64");
  EXPECT_EQ(capture.count(Level::Warn,
                          "this engine build couldn't list its GPUs; trying the next, and this one again at the next start"),
            1u);
  EXPECT_TRUE(builds::load_unusable_builds(root.path()).empty());
}

TEST_F(Choice, APinIsInstalledWithoutACheck) {
  ScopedEnv path("PATH", tools.path().string());
  engines = new_engines({}, "vulkan");
  publish({build("linux-x64-vulkan", {.out = no_vulkan}), build("linux-x64", {})});
  Capture capture;
  auto r = choose();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "linux-x64-vulkan");
  EXPECT_EQ(listings(), 0u);
  EXPECT_TRUE(builds::load_unusable_builds(root.path()).empty());
  EXPECT_EQ(*capture.at(Level::Info, "model engine build").back().field("pinned"), "true");
}

TEST_F(Choice, NothingElseFetchedKeepsTheInstalledBuild) {
  ScopedEnv path("PATH", tools.path().string());
  const Published cpu = build("linux-x64", {});
  publish({build("linux-x64-vulkan", {.out = no_vulkan}), cpu});
  store.serve(cpu.path, {404, "gone"});  // the CPU build cannot be downloaded
  Capture capture;
  auto r = choose();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "linux-x64-vulkan");
  EXPECT_EQ(capture.count(Level::Warn,
                          "no other engine build could be fetched; starting the installed one, which this device "
                          "couldn't run before"),
            1u);
}

// The model-swapping proxy shares its folder with the device's record of unusable builds and the
// proxy's configuration: a switch of the proxy to another build leaves both where they are.
TEST_F(Choice, SwitchingTheSwapBuildKeepsTheFolderRecords) {
  ScopedEnv path("PATH", (root / "nothing").string());
  const Published cpu = build("linux-x64", {});
  publish({cpu});
  ASSERT_TRUE(choose());
  const fs::path llm_dir = builds::llm_engine_dir(root.path());
  vurn_test::put(llm_dir / ".artifact-build", "linux-x64-old");  // as a former build left it
  ASSERT_TRUE(builds::save_unusable_builds(root.path(), "vulkan", "abc", std::nullopt, "no Vulkan device"));
  vurn_test::put(llm::config::swap_config_path(root.path()), "{\"models\": {}}");
  Published swap = build("linux-x64", {.out = "another archive"});
  swap.path = "/swap-s2.zip";
  store.serve(swap.path, {200, swap.archive});
  store.serve_manifest(vurn_test::manifest_json({{"llama-cpp", "b1", {{cpu.name, cpu.path, cpu.sha}}},
                                                 {"llama-swap", "s2", {{"linux-x64", swap.path, swap.sha}}}}));
  store_clock.advance(61s);  // past the manifest's 60 s in the cache
  Capture capture;
  auto r = choose();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(capture.count(Level::Info, "switching the engine to another build"), 1u);
  EXPECT_EQ(store.count(swap.path), 1u);
  EXPECT_EQ(builds::load_unusable_builds(root.path()).size(), 1u);
  EXPECT_EQ(vurn_test::slurp(llm::config::swap_config_path(root.path())), "{\"models\": {}}");
}

}  // namespace

namespace {

TEST_F(Choice, PrepareReadsTheGpuMemoryThroughTheChosenBuild) {
  ScopedEnv path("PATH", (root / "nothing").string());
  publish({build("linux-x64", {.out = vulkan})});
  auto r = rt::block_on(runtime, llm::prepare_llm_engine(engines, root.path(), client));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(listings(), 1u);
  auto gpus = engines->gpu().gpu_devices_snapshot();
  ASSERT_TRUE(gpus);
  EXPECT_EQ(gpus->at(0).device, "Vulkan0");
  // Within the minimum age a second preparation lists nothing.
  ASSERT_TRUE(rt::block_on(runtime, llm::prepare_llm_engine(engines, root.path(), client)));
  EXPECT_EQ(listings(), 1u);
}

TEST_F(Choice, TheProbeThreadRunsOnlyWithAnInstalledServer) {
  const auto probe = engines->gpu_probe();
  gpu::start_gpu_probe_thread(probe, dir());
  EXPECT_EQ(probe->gpu_devices_snapshot(), std::nullopt) << "no llama-server: no thread";
  vurn_test::install_fake_llama_server(dir(), {.out = vulkan, .runs_file = runs});
  gpu::start_gpu_probe_thread(probe, dir());
  vurn_test::eventually([&] { return probe->gpu_devices_snapshot().has_value(); }, 5s);
  ASSERT_TRUE(probe->gpu_devices_snapshot());
  EXPECT_EQ(probe->gpu_devices_snapshot()->at(0).name, "Test GPU");
}

}  // namespace
