// Used apps: which app a User-Agent names, used.json and its cache, clearing, and the recording
// jobs that the request path starts on the runtime's blocking pool.

#include <gtest/gtest.h>

#include "tests/connect/connect_test.hpp"
#include "tests/support/child_helpers.hpp"
#include "core/connect/used.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"

namespace {

using namespace connect_test;
using vurn_core::log::Capture;
using vurn_core::log::Level;
namespace rt = vurn_core::runtime;

TEST(UsedApps, TheUserAgentNamesTheAppByItsPrefixesThenByOpenWhispr) {
  struct Case {
    const char* agent;
    std::optional<std::string_view> key;
  };
  const Case cases[] = {
      {" claude-cli/2.1.0 (external, cli)", "claude"},
      {"Claude-CLI/2.1.0", std::nullopt},
      {"codex_cli_rs/0.46.0", "codex"},
      {"Codex Desktop/1.0", "codex"},
      {"codex_work_desktop/3.1", "codex"},
      {"opencode/0.9 ai-sdk", "opencode"},
      {"opencode", std::nullopt},
      {"Mozilla/5.0 (X11) OpenWhispr/1.4 Chrome/120", "openwhispr"},
      {"open-whispr/2", "openwhispr"},
      {"\xe2\x80\x83opencode/1\t", "opencode"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cn::app_from_user_agent(c.agent), c.key) << c.agent;
}

TEST(UsedApps, AFirstUseIsWrittenOnceAndARecordedAppCostsNoRead) {
  Folder f;
  EXPECT_FALSE(cn::app_was_used(f.dir, "claude"));
  ASSERT_TRUE(cn::record_app_use(f.dir, "codex", 200));
  ASSERT_TRUE(cn::record_app_use(f.dir, "claude", 100));
  EXPECT_EQ(vurn_test::slurp(f.dir / "used.json"), "{\n  \"claude\": 100,\n  \"codex\": 200\n}");
  EXPECT_TRUE(cn::app_was_used(f.dir, "claude"));
  EXPECT_FALSE(cn::app_was_used(f.dir, "clau"));
  const auto stamp = fs::last_write_time(f.dir / "used.json");
  const auto reads = cn::used_apps_file_reads();
  ASSERT_TRUE(cn::record_app_use(f.dir, "claude", 999));
  EXPECT_EQ(fs::last_write_time(f.dir / "used.json"), stamp);
  EXPECT_EQ(cn::used_apps_file_reads(), reads) << "the cache answers while the file's time stands";
  EXPECT_EQ(cn::read_used_apps(f.dir).at("claude"), 100u) << "an entry is never updated";
}

TEST(UsedApps, ADamagedFileReadsEmptyAndTheNextUseReplacesIt) {
  for (const char* damaged : {R"({"claude":"yesterday"})", "[1]", R"({"claude":-1})", R"({"claude":1} x)"}) {
    Folder f;
    vurn_test::put(f.dir / "used.json", damaged);
    EXPECT_FALSE(cn::app_was_used(f.dir, "claude")) << damaged;
    ASSERT_TRUE(cn::record_app_use(f.dir, "codex", 5));
    EXPECT_EQ(vurn_test::slurp(f.dir / "used.json"), "{\n  \"codex\": 5\n}") << damaged;
  }
}

TEST(UsedApps, ClearingAnAppClearsItsVariantsAndWritesOnlyWhenSomethingWent) {
  Folder f;
  ASSERT_TRUE(cn::record_app_use(f.dir, "codex:chatgpt", 1));
  ASSERT_TRUE(cn::record_app_use(f.dir, "codexx", 2));
  ASSERT_TRUE(cn::clear_app_last_use(f.dir, "codex"));
  EXPECT_EQ(vurn_test::slurp(f.dir / "used.json"), "{\n  \"codexx\": 2\n}");
  const auto stamp = fs::last_write_time(f.dir / "used.json");
  ASSERT_TRUE(cn::clear_app_last_use(f.dir, "opencode"));
  EXPECT_EQ(fs::last_write_time(f.dir / "used.json"), stamp);
}

TEST(UsedApps, ARequestIsRecordedOnTheBlockingPoolInTheAgentsFolder) {
  Folder f;
  rt::Runtime runtime(rt::RuntimeOptions{1, 2});
  rt::ManualClock clock;
  auto notes = std::make_shared<cn::AppUseNotes>(f.dir, clock);
  EXPECT_EQ(notes->folder(), f.dir);
  auto request = [&](std::optional<std::string> agent) {
    rt::block_on(runtime, [](std::shared_ptr<cn::AppUseNotes> n, std::optional<std::string> a) -> rt::Task<void> {
      n->note_app_request(a ? std::optional<std::string_view>(*a) : std::nullopt);
      co_return;
    }(notes, std::move(agent)));
  };
  request("Codex Desktop/1.0");
  ASSERT_TRUE(vurn_test::eventually([&] {
    return cn::app_was_used(f.dir, "codex") && cn::app_was_used(f.dir, "codex:chatgpt");
  }));
  Capture cap;
  request(std::nullopt);
  request("curl/8");
  const auto unnamed = cap.at(Level::Debug, "request from an app Vurn can't name");
  ASSERT_EQ(unnamed.size(), 2u);
  EXPECT_EQ(unnamed[0].target, "vurn_core::requests");
  EXPECT_EQ(*unnamed[0].field("agent"), "");
  EXPECT_EQ(*unnamed[1].field("agent"), "curl/8");
  rt::block_on(runtime, [](std::shared_ptr<cn::AppUseNotes> n) -> rt::Task<void> {
    n->note_app_use("claude");
    co_return;
  }(notes));
  EXPECT_TRUE(vurn_test::eventually([&] { return cn::app_was_used(f.dir, "claude"); }));
}

TEST(UsedApps, AUseThatCannotBeWrittenIsADebugLineOnly) {
  Folder f;
  vurn_test::put(f.tmp.path() / "state", "a file where the folder goes");
  Capture cap;
  rt::ManualClock clock;
  cn::note_app_use_job(f.dir, "claude", clock);
  const auto lines = cap.at(Level::Debug, "app's request not noted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "vurn_core::connect::used");
  EXPECT_EQ(*lines[0].field("app"), "claude");
  EXPECT_NE(lines[0].field("error"), nullptr);
}

}  // namespace
