// Learned refusals of sampling settings: the settings left out in their fixed order, the stored
// file read back at start, concurrent learns that leave the newest map on disk, and the same
// refusal learned twice written once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "support/files.hpp"
#include "vurn_core/runtime/runtime.hpp"
#include "vurn_core/serve/refusals.hpp"

namespace {

namespace serve = vurn_core::serve;
namespace runtime = vurn_core::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class Refusals : public ::testing::Test {
 protected:
  Refusals() : dir(fs::temp_directory_path() / ("vurn-refusals-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Refusals() override { fs::remove_all(dir); }
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  fs::path dir;
};

TEST_F(Refusals, LearnedSettingsAreLeftOutAndKept) {
  auto store = serve::RefusalStore::load(dir, rt.executor());
  store->remember_refused_setting("openai", "o9", "top_k");
  store->remember_refused_setting("openai", "o9", "temperature");
  store->remember_refused_setting("openai", "o9", "seed");  // not a sampling setting: never left out
  EXPECT_EQ(store->refused_settings_for("openai", "o9"), (std::vector<std::string>{"temperature", "top_k"}));
  EXPECT_TRUE(store->refused_settings_for("gemini", "o9").empty());
  ASSERT_TRUE(eventually([&] { return store->written(); }));
  EXPECT_EQ(slurp(dir / "refused-settings.json"),
            "{\n  \"openai/o9\": [\n    \"seed\",\n    \"temperature\",\n    \"top_k\"\n  ]\n}");
  auto again = serve::RefusalStore::load(dir, rt.executor());
  EXPECT_EQ(again->refused_settings_for("openai", "o9"), (std::vector<std::string>{"temperature", "top_k"}));
}

TEST_F(Refusals, AnInvalidFileIsIgnoredAtStart) {
  std::ofstream(dir / "refused-settings.json") << R"({"openai/o9":["top_k",3]})";
  auto store = serve::RefusalStore::load(dir, rt.executor());
  EXPECT_TRUE(store->refused_settings_for("openai", "o9").empty());
}

TEST_F(Refusals, ConcurrentLearnsLeaveTheNewestMapOnDisk) {
  auto store = serve::RefusalStore::load(dir, rt.executor());
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) store->remember_refused_setting("openai", "m" + std::to_string(t * 100 + i), "top_p");
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return store->written(); }));
  auto on_disk = serve::RefusalStore::read_learned(slurp(dir / "refused-settings.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), 100u);

  // A new refusal learned by two requests at once is written once.
  fs::remove(dir / "refused-settings.json");
  std::thread a([&] { store->remember_refused_setting("openai", "m999", "top_k"); });
  std::thread b([&] { store->remember_refused_setting("openai", "m999", "top_k"); });
  a.join();
  b.join();
  ASSERT_TRUE(eventually([&] { return store->written(); }));
  ASSERT_TRUE(fs::exists(dir / "refused-settings.json"));
  EXPECT_EQ(serve::RefusalStore::read_learned(slurp(dir / "refused-settings.json"))->size(), 101u);
  fs::remove(dir / "refused-settings.json");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(dir / "refused-settings.json"));
}

}  // namespace
