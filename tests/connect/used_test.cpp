// Used apps: which app a User-Agent names, used.json and its memo, clearing, and the recording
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
  // An empty key means that no app is named. The table shows that case matters for the prefixes,
  // that a bare "opencode" without its slash is not enough, that OpenWhispr may stand anywhere in
  // the text, and that surrounding white space, even a Unicode em space, is skipped.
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
  cn::UsedAppsMemo& used = f.state.used;
  EXPECT_FALSE(used.was_used(f.dir, "claude"));
  ASSERT_TRUE(used.record_use({}, f.dir, "codex", 200));
  ASSERT_TRUE(used.record_use({}, f.dir, "claude", 100));
  // Codex was recorded first but claude comes first in the file: the entries are ordered by key,
  // not by time of use.
  EXPECT_EQ(vurn_test::slurp(f.dir / "used.json"), "{\n  \"claude\": 100,\n  \"codex\": 200\n}");
  EXPECT_TRUE(used.was_used(f.dir, "claude"));
  EXPECT_FALSE(used.was_used(f.dir, "clau"));
  const auto stamp = fs::last_write_time(f.dir / "used.json");
  // The read count is taken after was_used has filled the memo, so any further read would come
  // from the repeated use below. That use offers 999 and must leave the file and the stored 100
  // alone.
  const auto reads = used.file_reads();
  ASSERT_TRUE(used.record_use({}, f.dir, "claude", 999));
  EXPECT_EQ(fs::last_write_time(f.dir / "used.json"), stamp);
  EXPECT_EQ(used.file_reads(), reads) << "the memo answers while the file's time stands";
  EXPECT_EQ(used.read(f.dir).at("claude"), 100u) << "an entry is never updated";
}

TEST(UsedApps, TwoMemosOfOneFolderSeeEachOthersWritesAndCountTheirOwnReads) {
  // The agent's recorder and a connection engine in the same process each hold a memo.
  Folder f;
  cn::UsedAppsMemo agent;
  cn::UsedAppsMemo& engine = f.state.used;
  // Fills the engine's memo with "not used" first. Otherwise the later check could pass by a plain
  // first read and would not show that a stale memo is noticed.
  EXPECT_FALSE(engine.was_used(f.dir, "codex"));
  const auto engine_reads = engine.file_reads();
  ASSERT_TRUE(agent.record_use({}, f.dir, "codex", 7));
  EXPECT_EQ(engine.file_reads(), engine_reads) << "the other memo's reads are its own";
  EXPECT_TRUE(engine.was_used(f.dir, "codex")) << "the write replaced the file, so the memo reads it again";
  ASSERT_TRUE(engine.clear_last_use(f.dir, "codex"));
  EXPECT_FALSE(agent.was_used(f.dir, "codex"));
  // Moves the agent's memo to a second folder and back, where claude's use must not follow it.
  Folder other;
  ASSERT_TRUE(agent.record_use({}, other.dir, "claude", 9));
  EXPECT_FALSE(agent.was_used(f.dir, "claude")) << "a memo of another folder answers for that folder";
  EXPECT_TRUE(agent.was_used(other.dir, "claude"));
}

TEST(UsedApps, ADamagedFileReadsEmptyAndTheNextUseReplacesIt) {
  // A time that is text, an array as the outer value, a negative time and trailing text after
  // valid JSON. The next use starts from an empty map, so claude's entry is gone from the file
  // afterwards.
  for (const char* damaged : {R"({"claude":"yesterday"})", "[1]", R"({"claude":-1})", R"({"claude":1} x)"}) {
    Folder f;
    vurn_test::put(f.dir / "used.json", damaged);
    EXPECT_FALSE(f.state.used.was_used(f.dir, "claude")) << damaged;
    ASSERT_TRUE(f.state.used.record_use({}, f.dir, "codex", 5));
    EXPECT_EQ(vurn_test::slurp(f.dir / "used.json"), "{\n  \"codex\": 5\n}") << damaged;
  }
}

TEST(UsedApps, ClearingAnAppClearsItsVariantsAndWritesOnlyWhenSomethingWent) {
  Folder f;
  cn::UsedAppsMemo& used = f.state.used;
  ASSERT_TRUE(used.record_use({}, f.dir, "codex:chatgpt", 1));
  // Shares the letters of codex but has no colon after them, so it is an app of its own and must
  // survive. A plain prefix match would remove it.
  ASSERT_TRUE(used.record_use({}, f.dir, "codexx", 2));
  ASSERT_TRUE(used.clear_last_use(f.dir, "codex"));
  EXPECT_EQ(vurn_test::slurp(f.dir / "used.json"), "{\n  \"codexx\": 2\n}");
  const auto stamp = fs::last_write_time(f.dir / "used.json");
  ASSERT_TRUE(used.clear_last_use(f.dir, "opencode"));
  EXPECT_EQ(fs::last_write_time(f.dir / "used.json"), stamp);
}

TEST(UsedApps, ARequestIsRecordedOnTheBlockingPoolInTheAgentsFolder) {
  Folder f;
  rt::Runtime runtime(rt::RuntimeOptions{1, 2});
  rt::ManualClock clock;
  auto notes = std::make_shared<cn::AppUseNotes>(f.dir, clock);
  EXPECT_EQ(notes->folder(), f.dir);
  // Runs the note inside a task on the runtime. The pointer and the text are passed as parameters,
  // which puts them in the coroutine's frame, so the string_view made from the text stays valid
  // during the call.
  auto request = [&](std::optional<std::string> agent) {
    rt::block_on(runtime, [](std::shared_ptr<cn::AppUseNotes> n, std::optional<std::string> a) -> rt::Task<void> {
      n->note_app_request(a ? std::optional<std::string_view>(*a) : std::nullopt);
      co_return;
    }(notes, std::move(agent)));
  };
  request("Codex Desktop/1.0");
  // The task returns before the recording job has to be done, so the test polls. One desktop
  // request leaves two entries, the app and its variant codex:chatgpt.
  ASSERT_TRUE(vurn_test::eventually([&] {
    return f.state.used.was_used(f.dir, "codex") && f.state.used.was_used(f.dir, "codex:chatgpt");
  }));
  Capture cap;
  request(std::nullopt);
  request("curl/8");
  // A missing User-Agent and an unknown one are both logged, the missing one with an empty agent
  // field.
  const auto unnamed = cap.at(Level::Debug, "request from an app Vurn can't name");
  ASSERT_EQ(unnamed.size(), 2u);
  EXPECT_EQ(unnamed[0].target, "vurn_core::requests");
  EXPECT_EQ(*unnamed[0].field("agent"), "");
  EXPECT_EQ(*unnamed[1].field("agent"), "curl/8");
  rt::block_on(runtime, [](std::shared_ptr<cn::AppUseNotes> n) -> rt::Task<void> {
    n->note_app_use("claude");
    co_return;
  }(notes));
  EXPECT_TRUE(vurn_test::eventually([&] { return f.state.used.was_used(f.dir, "claude"); }));
}

TEST(UsedApps, AUseThatCannotBeWrittenIsADebugLineOnly) {
  Folder f;
  vurn_test::put(f.tmp.path() / "state", "a file where the folder goes");
  Capture cap;
  rt::ManualClock clock;
  // The job is called directly here and not through the pool, so its log line is there as soon as
  // it returns. The failure has no other outward sign, as the job gives back no result.
  cn::note_app_use_job(f.state.used, f.dir, "claude", clock);
  const auto lines = cap.at(Level::Debug, "app's request not noted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "vurn_core::connect::used");
  EXPECT_EQ(*lines[0].field("app"), "claude");
  EXPECT_NE(lines[0].field("error"), nullptr);
}

}  // namespace
