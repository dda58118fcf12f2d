// Learned refusals of sampling settings: the settings left out in their fixed order, the stored
// file read back at start, concurrent learns that leave the newest map on disk, and the same
// refusal learned twice written once. The published list: what a fetch takes or drops and logs,
// its file, and the daily refresh on the controllable clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/http/client.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/refusals.hpp"
#include "tests/support/eventually.hpp"

namespace {

namespace serve = vurn_core::serve;
namespace runtime = vurn_core::runtime;
namespace vlog = vurn_core::log;
using vurn_test::FakeStore;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using vurn_test::eventually;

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
  auto store = serve::RefusalStore::load(dir);
  store->remember_refused_setting("openai", "o9", "top_k");
  store->remember_refused_setting("openai", "o9", "temperature");
  store->remember_refused_setting("openai", "o9", "seed");  // not a sampling setting: never left out
  EXPECT_EQ(store->refused_settings_for("openai", "o9"), (std::vector<std::string>{"temperature", "top_k"}));
  EXPECT_TRUE(store->refused_settings_for("gemini", "o9").empty());
  ASSERT_TRUE(eventually([&] { return store->written(); }));
  EXPECT_EQ(slurp(dir / "refused-settings.json"),
            "{\n  \"openai/o9\": [\n    \"seed\",\n    \"temperature\",\n    \"top_k\"\n  ]\n}");
  auto again = serve::RefusalStore::load(dir);
  EXPECT_EQ(again->refused_settings_for("openai", "o9"), (std::vector<std::string>{"temperature", "top_k"}));
}

TEST_F(Refusals, AnInvalidFileIsIgnoredAtStart) {
  std::ofstream(dir / "refused-settings.json") << R"({"openai/o9":["top_k",3]})";
  auto store = serve::RefusalStore::load(dir);
  EXPECT_TRUE(store->refused_settings_for("openai", "o9").empty());
}

TEST_F(Refusals, ConcurrentLearnsLeaveTheNewestMapOnDisk) {
  auto store = serve::RefusalStore::load(dir);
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

constexpr const char* kListPath = "/index/refused-settings.v1.json";

class RefusedList : public Refusals {
 protected:
  std::string cb() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
  }
  runtime::ManualClock clock;
  FakeStore fake{rt};
  vurn_core::http::Client client{rt.executor(), clock};
};

TEST_F(RefusedList, WhatAFetchTakesAndLogs) {
  vurn_test::put(dir / "refused-settings-list.json", R"({"fetched":"10","providers":{"openai":["o0"]}})");
  auto store = serve::RefusalStore::load(dir);
  ASSERT_EQ(store->list_fetched_at(), "10");
  const std::string too_large = "artifact store: " + fake.base() + kListPath + "?cb=" + cb() + " exceeds 1048576 bytes";
  const std::string big = R"({"fetched":"9","providers":{"openai":["o1"]},"pad":")" + std::string(1048576, 'x') + "\"}";
  struct Case {
    const char* what;
    FakeStore::Reply reply;
    std::string held_after;  // the held list's "fetched" after the pass
    const char* info;        // the INFO record's "fetched", when one is written
    std::string debug;       // the DEBUG record's error (a part of it), when one is written
  } cases[] = {
      {"text order, not numeric; extra member ignored",
       {200, R"({"fetched":"2","providers":{"openai":["o1","o1"],"gemini":[]},"note":{"x":1}})"}, "2", "2", ""},
      {"the same edition", {200, R"({"fetched":"2","providers":{"kimi":["k"]}})"}, "2", nullptr, ""},
      {"no providers", {200, R"({"fetched":"3","providers":{}})"}, "2", nullptr, ""},
      {"empty edition", {200, R"({"fetched":"","providers":{"kimi":["k"]}})"}, "2", nullptr, ""},
      {"edition given twice", {200, R"({"fetched":"4","fetched":"5","providers":{"kimi":["k"]}})"}, "2", nullptr, ""},
      {"a number among the names", {200, R"({"fetched":"4","providers":{"kimi":["k",1]}})"}, "2", nullptr, ""},
      {"not JSON", {200, "<html>"}, "2", nullptr, ""},
      {"a client error status, body not read", {404, R"({"fetched":"4","providers":{"kimi":["k"]}})"}, "2", nullptr,
       "(404)"},
      {"a server error status", {503, "down"}, "2", nullptr, "(503)"},
      {"a declared length past 1 MiB", {200, big}, "2", nullptr, too_large},
      {"a streamed body past 1 MiB", {200, big, FakeStore::Mode::NoLength}, "2", nullptr, too_large},
      {"a body cut short", {200, R"({"fetched":"7","providers":{"kimi":["k"]}})", FakeStore::Mode::CutShort, 10}, "2",
       nullptr, "error"},
      {"a newer list that names fewer models", {200, R"({"fetched":"21","providers":{"mistral":["m"]}})"}, "21", "21",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.serve(kListPath, c.reply);
    fake.clear_requests();
    vlog::Capture cap;
    runtime::block_on(rt, serve::refresh_refused_settings_list(store, client, fake.base(), clock));
    EXPECT_EQ(fake.requests(), std::vector<std::string>{std::string(kListPath) + "?cb=" + cb()});
    EXPECT_EQ(store->list_fetched_at(), c.held_after);
    auto infos = cap.at(vlog::Level::Info, "took a newer list of models' refused settings");
    auto debugs = cap.at(vlog::Level::Debug, "the store's list of models' refused settings not fetched");
    ASSERT_EQ(infos.size(), c.info ? 1u : 0u);
    if (c.info) {
      EXPECT_EQ(infos[0].target, "vurn_core::serve::refusals");
      EXPECT_EQ(*infos[0].field("fetched"), c.info);
    }
    ASSERT_EQ(debugs.size(), c.debug.empty() ? 0u : 1u);
    if (!c.debug.empty()) {
      const std::string& error = *debugs[0].field("error");
      if (c.debug == too_large) EXPECT_EQ(error, too_large);
      else EXPECT_NE(error.find(c.debug), std::string::npos) << error;
    }
    EXPECT_EQ(cap.count(vlog::Level::Warn), 0u);
  }
  // The list taken last is the one on disk, in its written form, and the one in use.
  EXPECT_EQ(vurn_test::slurp(dir / "refused-settings-list.json"),
            "{\n  \"fetched\": \"21\",\n  \"providers\": {\n    \"mistral\": [\n      \"m\"\n    ]\n  }\n}");
  EXPECT_EQ(store->refused_settings_for("mistral", "m"), (std::vector<std::string>{"temperature", "top_p"}));
  EXPECT_TRUE(store->refused_settings_for("openai", "o1").empty());
  EXPECT_TRUE(store->refused_settings_for("mistral", "m2").empty());
}

TEST_F(RefusedList, ListedAndLearnedSettingsMergeInTheirFixedOrder) {
  auto store = serve::RefusalStore::load(dir);
  ASSERT_TRUE(store->store_refused_settings_list(R"({"fetched":"1","providers":{"openai":["o1"]}})"));
  store->remember_refused_setting("openai", "o1", "presence_penalty");
  store->remember_refused_setting("openai", "o1", "top_p");
  EXPECT_EQ(store->refused_settings_for("openai", "o1"),
            (std::vector<std::string>{"temperature", "top_p", "presence_penalty"}));
  EXPECT_TRUE(store->refused_settings_for("gemini", "o1").empty());
  ASSERT_TRUE(eventually([&] { return store->written(); }));
}

TEST_F(RefusedList, FetchedAtStartThenEvery24Hours) {
  // The store unreachable at start: the list saved earlier stays in use.
  vurn_test::put(dir / "refused-settings-list.json", R"({"fetched":"a","providers":{"qwen":["q"]}})");
  auto store = serve::RefusalStore::load(dir);
  fake.serve(kListPath, {500, "down"});
  auto task = runtime::spawn(rt, serve::fetch_refused_settings_list(store, fake.base(), clock));
  struct Stop {  // the task ends before the clock and the stand-in go, also when an assertion fails
    runtime::Runtime& rt;
    runtime::JoinHandle<void>& task;
    ~Stop() {
      task.abort();
      (void)runtime::block_on(rt, task.join());
    }
  } stop{rt, task};
  ASSERT_TRUE(fake.wait_for_requests(kListPath, 1));
  // The pause after the pass, due a period from now (the clock stands): the exchange's own 15 s
  // limit is on this clock too and may still be armed when the request is seen.
  ASSERT_TRUE(clock.wait_for_timer_at(clock.now() + serve::kRefusedSettingsListPeriod));
  EXPECT_EQ(store->refused_settings_for("qwen", "q"), (std::vector<std::string>{"temperature", "top_p"}));

  // Nothing more until 24 h have passed since the end of the pass.
  fake.serve(kListPath, {200, R"({"fetched":"b","providers":{"deepseek":["d"]}})"});
  clock.advance(serve::kRefusedSettingsListPeriod - 1s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(fake.count(kListPath), 1u);
  clock.advance(1s);
  ASSERT_TRUE(fake.wait_for_requests(kListPath, 2));
  ASSERT_TRUE(eventually([&] { return store->list_fetched_at() == "b"; }));
  EXPECT_EQ(store->refused_settings_for("deepseek", "d"), (std::vector<std::string>{"temperature", "top_p"}));
}

}  // namespace
