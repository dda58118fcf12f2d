// The engine's changes through fake integrations: the change runner's records, waiting changes
// applied in both forms, the untick and tick-again passes, keeping apps on the served models, and
// the upkeep passes that the agent runs beside its loop.

#include <gtest/gtest.h>

#include <thread>

#include "core/connect/change.hpp"
#include "core/connect/change_log.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/refresh.hpp"
#include "core/connect/statuses.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"
#include "core/foundation/host.hpp"
#include "core/connect/upkeep.hpp"
#include "core/connect/waiting.hpp"
#include "core/foundation/log.hpp"
#include "tests/connect/connect_test.hpp"
#include "tests/support/fake_integration.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/proc_fixture.hpp"

namespace {

using namespace connect_test;
using namespace std::chrono_literals;
using vurn_core::log::Capture;
using vurn_core::log::Level;
using vurn_test::FakeAppsRegistry;
using vurn_test::offered;
namespace rt = vurn_core::runtime;
using Outcome = cn::ChangeOutcome;

const cn::AppChange::Resolved* resolved(const cn::AppChange& c) { return std::get_if<cn::AppChange::Resolved>(&c.step); }

struct Engine : ::testing::Test {
  Folder f;
  rt::ManualClock clock;
  FakeAppsRegistry apps{f.home};
  std::vector<cn::OfferedModel> served{offered("qwen", 32768, true), offered("llama", 8192, true)};

  void connect(vurn_test::FakeIntegration& app, std::optional<std::string> model = std::nullopt) {
    cn::ConnectOptions o;
    o.model = std::move(model);
    ASSERT_TRUE(cn::connect_app({}, app, f.dir, f.state.used, served, o));
  }
  std::string written_model(const vurn_test::FakeIntegration& app) {
    auto v = cn::config_doc_value(vurn_test::slurp(app.config()), app.config());
    return std::string(v->find("model")->as_string());
  }
};

// ---- The change runner --------------------------------------------------------------------------

TEST_F(Engine, RunnerRecordsAppliedFailedAndWaitingChanges) {
  // Applied: requested, then resolved applied, with one change id.
  auto done = cn::run_app_change({}, f.dir, f.state.changes, "codex", cn::ChangeAction::Connect,
                                 cn::ChangeOrigin::Cli, [&](const cn::JobContext& job) {
                                   return cn::connect_app(job, *apps.codex, f.dir, f.state.used, served, {});
                                 });
  ASSERT_TRUE(done) << done.error();
  auto records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<cn::AppChange::Requested>(records[0].step));
  EXPECT_EQ(records[0].change_id, records[1].change_id);
  EXPECT_EQ(records[0].change_id.size(), 36u);
  EXPECT_EQ(resolved(records[1])->outcome, Outcome::Applied);
  EXPECT_EQ(records[1].initiated_from, cn::ChangeOrigin::Cli);

  // Failed with an input/output error: the error reaches the caller unchanged.
  apps.opencode->fail_connect = true;
  auto failed = cn::run_app_change({}, f.dir, f.state.changes, "opencode", cn::ChangeAction::Connect,
                                   cn::ChangeOrigin::Desktop, [&](const cn::JobContext& job) {
                                     return cn::connect_app(job, *apps.opencode, f.dir, f.state.used, served, {});
                                   });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(vurn_core::ErrorKind::Io));
  records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(resolved(records[1])->outcome, Outcome::Failed);
  EXPECT_EQ(resolved(records[1])->error_category, std::optional<std::string>("config_write_failed"));

  // Held back while the app runs: requested only, and the waiting entry carries the change id.
  apps.codex->closed = false;
  auto held =
      cn::run_app_change({}, f.dir, f.state.changes, "codex", cn::ChangeAction::Disconnect,
                         cn::ChangeOrigin::Desktop, [&](const cn::JobContext& job) {
                           return cn::run_disconnect(job, *apps.codex, f.dir, f.state.used, std::nullopt, false);
                         });
  ASSERT_TRUE(held);
  records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 1u);
  const auto waiting = cn::read_pending_changes(f.dir);
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_TRUE(waiting[0].operation);
  EXPECT_EQ(waiting[0].operation->id, records[0].change_id);
  EXPECT_EQ(waiting[0].operation->action, cn::ChangeAction::Disconnect);
}

TEST_F(Engine, ADisconnectThatCancelsAWaitingConnectResolvesBoth) {
  auto connect_waiting = pending("c1", "codex", cn::PendingChange::connect("qwen"));
  connect_waiting.operation = operation("op-connect");
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {connect_waiting}));
  auto done = cn::run_app_change({}, f.dir, f.state.changes, "codex", cn::ChangeAction::Disconnect,
                                 cn::ChangeOrigin::Cli, [&](const cn::JobContext& job) {
                                   auto cancelled =
                                       cn::cancel_pending_change(job, f.dir, f.state.changes, "codex");
                                   if (!cancelled) return cn::ChangeResult(vurn_core::fail(cancelled.error()));
                                   return cn::ChangeResult(cn::ChangeReport{});
                                 });
  ASSERT_TRUE(done);
  const auto records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].change_id, "op-connect");
  EXPECT_EQ(resolved(records[1])->outcome, Outcome::Cancelled);
  EXPECT_EQ(resolved(records[2])->outcome, Outcome::Applied);
}

TEST_F(Engine, RunnerWithTheLockHeldElsewhereRecordsNothing) {
  fs::create_directories(f.dir);
  vurn_test::LockHolder other(f.dir / "connect.lock");
  ASSERT_TRUE(other.held());
  rt::ManualClock clock;
  const auto job = cn::JobContext::until(clock.now(), clock);  // the deadline has come: the lock gives up at once
  bool ran = false;
  auto done = cn::run_app_change(job, f.dir, f.state.changes, "codex", cn::ChangeAction::Connect,
                                 cn::ChangeOrigin::Cli, [&](const cn::JobContext&) {
                                   ran = true;
                                   return cn::ChangeResult(cn::ChangeReport{});
                                 });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().detail(), cn::kLockTimeLimitText);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(cn::take_app_change_records(f.state.changes, f.dir).empty());
}

TEST(ChangeFailure, CleanUpFailuresAreJoinedWithTheCategoryKept) {
  auto io = vurn_core::CoreError::io_errno(EIO);
  EXPECT_EQ(cn::classify_change_failure(io, {}), io);
  const auto joined = cn::classify_change_failure(io, {"a failed", "b failed"});
  EXPECT_STREQ(joined.category(), "config_write_failed");
  EXPECT_EQ(joined.detail(), io.text() + "; putting things back also failed (a failed; b failed)");
  EXPECT_TRUE(cn::cleanup_also_failed(joined));
  EXPECT_FALSE(cn::cleanup_also_failed(io));
  EXPECT_STREQ(cn::classify_change_failure(vurn_core::CoreError::json("bad"), {"x"}).category(), "config_unreadable");
  EXPECT_STREQ(cn::classify_change_failure(vurn_core::CoreError::app_change("config_changed", "m"), {"x"}).category(),
               "config_changed");
  EXPECT_STREQ(cn::classify_change_failure(vurn_core::CoreError::other("m"), {"x"}).category(), "unknown_sanitised");
}

TEST(ExecutableSearch, PathThenHomeFoldersThenFixedFoldersAndNeverRelativeEntries) {
  vurn_test::TempDir tmp;
  vurn_core::UserDirs dirs;
  dirs.home = tmp.path() / "home";
  dirs.host_root = tmp.path() / "host";
  auto program = [](const fs::path& p) { vurn_test::put(p, "#!/bin/sh\n"); };
  program(tmp.path() / "bin2" / "claude");
  program(*dirs.home / ".local/bin" / "claude");
  program(dirs.host_root / "usr/local/bin" / "claude");
  program(fs::current_path() / "relative-bin" / "claude");
  fs::create_directories(tmp.path() / "bin1" / "claude");  // a folder of that name is no program
  std::vector<std::string> names{"claude"}, home{".local/bin"};

  dirs.search_path = ":relative-bin:" + (tmp.path() / "bin1").string() + ":" + (tmp.path() / "bin2").string();
  EXPECT_EQ(cn::search_executable_dirs(dirs, names, home), tmp.path() / "bin2" / "claude");
  dirs.search_path = "relative-bin::.";
  EXPECT_EQ(cn::search_executable_dirs(dirs, names, home), *dirs.home / ".local/bin" / "claude");
  dirs.search_path.reset();
  dirs.home.reset();
  EXPECT_EQ(cn::search_executable_dirs(dirs, names, home), dirs.host_root / "usr/local/bin" / "claude");
  EXPECT_EQ(cn::search_executable_dirs(dirs, {"codex"}, home), std::nullopt);
  fs::remove_all(fs::current_path() / "relative-bin");
}

// ---- Waiting changes applied --------------------------------------------------------------------

TEST_F(Engine, AClosedAppsWaitingDisconnectIsAppliedAndResolvedOnce) {
  connect(*apps.claude);
  auto first = pending("1", "claude", cn::PendingChange::disconnect(), 100, "code");
  first.operation = operation("op", cn::ChangeAction::Disconnect);
  auto second = pending("2", "claude", cn::PendingChange::disconnect(), 100, "code");
  second.operation = operation("op", cn::ChangeAction::Disconnect);
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {first, second}));
  apps.claude->closed = false;
  EXPECT_TRUE(cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served)->empty())
      << "Claude Code is open";
  apps.claude->closed = true;
  Capture log;
  auto done = cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size(), 2u);
  EXPECT_FALSE(fs::exists(f.dir / "pending.json"));
  EXPECT_FALSE(fs::exists(apps.claude->config()));
  const auto records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 1u) << "resolved when the last entry of the change went";
  EXPECT_EQ(resolved(records[0])->outcome, Outcome::Applied);
  EXPECT_EQ(log.count(Level::Info, "applied once its app closed"), 2u);
}

TEST_F(Engine, WaitingEntriesThatCannotBeMadeYetStay) {
  auto not_offered = pending("1", "codex", cn::PendingChange::connect("gone"));
  auto update = pending("2", "codex", cn::PendingChange::update());
  auto unknown = pending("3", "zed", cn::PendingChange::disconnect());
  unknown.operation = operation("op-zed");
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {not_offered, update, unknown}));
  auto done = cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].id, "2") << "the update is due, not applied";
  EXPECT_EQ(cn::read_pending_changes(f.dir), (std::vector<cn::Pending>{not_offered, update}));
  const auto records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].change_id, "op-zed");
  EXPECT_EQ(resolved(records[0])->outcome, Outcome::Cancelled);
  EXPECT_TRUE(cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, {})->empty())
      << "no update while nothing is offered";
}

// Claude Desktop's waiting connect names no model, nor does a connect given no --model: it waits
// for any model and is then made with the app's own pick.
TEST_F(Engine, AWaitingConnectWithoutAModelIsMadeOnceAnyModelIsOffered) {
  auto entry = pending("1", "claude", cn::PendingChange::connect(std::nullopt), 100, "desktop");
  entry.operation = operation("op", cn::ChangeAction::Connect);
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {entry}));
  EXPECT_TRUE(cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, {})->empty())
      << "nothing is offered";
  apps.claude->closed = false;
  EXPECT_TRUE(cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served)->empty())
      << "the app is open";
  EXPECT_EQ(cn::read_pending_changes(f.dir), std::vector<cn::Pending>{entry});
  apps.claude->closed = true;
  auto done = cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(written_model(*apps.claude), "qwen") << "the app's pick: tools, then the larger context";
  EXPECT_TRUE(cn::read_pending_changes(f.dir).empty());
  const auto records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(resolved(records[0])->outcome, Outcome::Applied);
}

TEST_F(Engine, TheOnlyRoutedEntryMakesAWaitingConnectUseRoute) {
  cn::OfferedModel route = offered("route");
  route.route_entry = true;
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {pending("1", "codex", cn::PendingChange::connect("qwen"))}));
  auto done = cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, {route});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(written_model(*apps.codex), "route");
}

TEST_F(Engine, NoWaitingChangeIsAppliedOnceTheFolderWasPutBackForShutdown) {
  connect(*apps.codex);
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {pending("1", "codex", cn::PendingChange::disconnect())}));
  cn::note_folder_unticked(f.state.unticked, f.dir);
  EXPECT_TRUE(cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served)->empty());
  EXPECT_EQ(cn::read_pending_changes(f.dir).size(), 1u);
}

TEST_F(Engine, AnApplyThatTakesThePendingLockAgainIsRefusedNotHung) {
  connect(*apps.codex);
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {pending("1", "codex", cn::PendingChange::disconnect())}));
  apps.codex->locks_pending_in_apply = true;
  Capture log;
  auto done = cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
  ASSERT_TRUE(apps.codex->pending_lock_error);
  EXPECT_EQ(log.count(Level::Warn, "waiting change not applied"), 1u);
  EXPECT_EQ(cn::read_pending_changes(f.dir).size(), 1u) << "the entry stays for the next run";
  EXPECT_FALSE(cn::pending_lock_held_here());
}

TEST_F(Engine, TheIntervalFormChecksEachAppAtItsOwnPace) {
  ASSERT_TRUE(cn::write_pending_changes(
      f.dir, {pending("1", "claude", cn::PendingChange::disconnect(), 100, "code"),
              pending("2", "claude", cn::PendingChange::disconnect(), 100, "desktop")}));
  apps.claude->closed = false;
  rt::ManualClock clock;
  cn::NextChecks next;
  const auto t0 = clock.now();
  ASSERT_TRUE(cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served, next, t0));
  EXPECT_EQ(next["claude/code/"] - t0, 15s);
  EXPECT_EQ(next["claude/desktop/"] - t0, 5s);
  apps.claude->closed = true;
  // The next 5 s tick comes a few milliseconds early: the desktop entry is still checked.
  auto done = cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served, next, t0 + 5s - 3ms);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].part, std::optional<std::string>("desktop"));
  EXPECT_TRUE(cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served, next, t0 + 10s)->empty());
  EXPECT_EQ(cn::apply_closed_app_changes({}, apps.registry, f.dir, f.state, served, next, t0 + 14s)->size(), 1u);
}

TEST(WaitingEntries, KeysAndIds) {
  EXPECT_EQ(cn::pending_change_key(pending("1", "claude", cn::PendingChange::update(), 1, "code")), "claude/code/");
  auto with_dir = cn::pending_with_dir(pending("1", "claude", cn::PendingChange::update()), "/home/u/p");
  EXPECT_EQ(cn::pending_change_key(with_dir), "claude///home/u/p");
  with_dir.part = "settings";
  EXPECT_EQ(cn::pending_change_key(with_dir), "claude/settings//home/u/p");
  EXPECT_EQ(cn::pending_change_key(pending("1", "claude", cn::PendingChange::update())), "claude//");
  rt::ManualClock clock;
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(cn::new_pending("codex", cn::PendingChange::disconnect(), clock).id);
  EXPECT_EQ(ids.size(), 100u) << "ids never repeat, even within one clock tick";
  auto p = cn::new_pending_for_part("claude", "code", cn::PendingChange::update(), clock);
  EXPECT_EQ(p.part, std::optional<std::string>("code"));
  EXPECT_EQ(p.id.substr(p.id.find('-') + 1), std::to_string(::getpid()));
}

// ---- Paused apps ----------------------------------------------------------------------------------

TEST_F(Engine, WithoutModelsCodexIsUntickedAndClaudeStays) {
  connect(*apps.codex, "qwen");
  connect(*apps.claude);
  auto changed = cn::sync_apps_with_serving({}, apps.registry, f.dir, f.state.unticked, {});
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].tool, "codex");
  EXPECT_EQ((*changed)[0].model, std::optional<std::string>("qwen"));
  EXPECT_FALSE(fs::exists(apps.codex->config()));
  EXPECT_TRUE(fs::exists(apps.claude->config()));
  EXPECT_EQ(cn::read_paused_apps(f.dir).size(), 1u);
  EXPECT_TRUE(cn::sync_apps_with_serving({}, apps.registry, f.dir, f.state.unticked, {})->empty())
      << "a second pass changes nothing";

  // A model serves again, but not the one remembered: the app's default.
  auto back = cn::sync_apps_with_serving({}, apps.registry, f.dir, f.state.unticked, {offered("llama")});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 1u);
  EXPECT_EQ(written_model(*apps.codex), "llama");
  EXPECT_FALSE(fs::exists(f.dir / "paused.json"));
}

TEST_F(Engine, AWaitingDisconnectIsPutBackButNotListed) {
  connect(*apps.codex);
  connect(*apps.opencode);
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {pending("1", "codex", cn::PendingChange::disconnect()),
                                                pending("2", "opencode", cn::PendingChange::update())}));
  auto unticked = cn::untick_connected_apps({}, apps.registry, f.dir, false);
  ASSERT_TRUE(unticked);
  EXPECT_EQ(unticked->size(), 2u);
  const auto listed = cn::read_paused_apps(f.dir);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].tool, "opencode");
}

TEST_F(Engine, AFailedPutBackIsTakenOffTheListAgain) {
  connect(*apps.codex);
  apps.codex->fail_untick = true;
  Capture log;
  auto unticked = cn::untick_connected_apps({}, apps.registry, f.dir, false);
  ASSERT_TRUE(unticked);
  EXPECT_TRUE(unticked->empty());
  EXPECT_FALSE(fs::exists(f.dir / "paused.json"));
  EXPECT_EQ(log.count(Level::Warn, "not unticked"), 1u);
}

TEST_F(Engine, AtShutdownEveryAppGoesAndNothingIsTickedAgain) {
  connect(*apps.codex);
  connect(*apps.claude);
  auto unticked = cn::untick_apps_for_shutdown({}, apps.registry, f.dir, f.state.unticked);
  ASSERT_TRUE(unticked);
  EXPECT_EQ(unticked->size(), 2u);
  EXPECT_EQ(cn::read_paused_apps(f.dir).size(), 2u);
  EXPECT_TRUE(cn::retick_connected_apps({}, apps.registry, f.dir, f.state.unticked, served)->empty());
  EXPECT_EQ(apps.codex->reticks.load(), 0);
}

TEST_F(Engine, ADamagedPausedListIsKeptAsideAndTurningAnAppOffTakesItOff) {
  vurn_test::put(f.dir / "paused.json", "{not json");
  EXPECT_TRUE(cn::read_paused_apps(f.dir).empty());
  EXPECT_TRUE(fs::exists(f.dir / "paused.damaged"));
  connect(*apps.codex);
  ASSERT_TRUE(cn::untick_connected_apps({}, apps.registry, f.dir, false));
  EXPECT_TRUE(*cn::update_paused_apps({}, f.dir, "codex"));
  EXPECT_FALSE(*cn::update_paused_apps({}, f.dir, "codex"));
  EXPECT_TRUE(cn::retick_connected_apps({}, apps.registry, f.dir, f.state.unticked, served)->empty());
  EXPECT_FALSE(fs::exists(apps.codex->config()));
}

// ---- Connected apps and keeping them on the served models ------------------------------------------

TEST_F(Engine, ListingTellsConnectedEditedMissingAndUnreadable) {
  connect(*apps.codex);
  connect(*apps.opencode);
  connect(*apps.claude);
  // Reformatted with the agent's keys intact: still connected for Codex, edited for OpenCode.
  for (auto* app : {apps.codex.get(), apps.opencode.get()}) {
    vurn_test::put(app->config(), "{\"model\":\"" + written_model(*app) + "\",\"provider\":\"tessaryn\",\"mine\":1}");
  }
  fs::remove(apps.claude->config());
  vurn_test::put(f.dir / "used.json", "{}");
  vurn_test::put(f.dir / "broken-00000000.json", "{");
  vurn_test::put(f.dir / ".json", "{}");
  auto listed = cn::list_connected_apps(f.dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].tool, "claude");
  EXPECT_EQ((*listed)[0].state, cn::AppState::Missing);
  EXPECT_EQ((*listed)[1].state, cn::AppState::Connected);
  EXPECT_TRUE((*listed)[1].keys_intact);
  EXPECT_EQ((*listed)[2].state, cn::AppState::Edited);
  EXPECT_TRUE(fs::exists(f.dir / "broken-00000000.json"));
  EXPECT_FALSE(cn::claude_app_connected(f.dir));
  connect(*apps.claude);
  EXPECT_TRUE(cn::claude_app_connected(f.dir));
  EXPECT_EQ(cn::connect_action(f.dir, "claude", true), cn::ChangeAction::ChangeModel);
  EXPECT_EQ(cn::connect_action(f.dir, "claude", false), cn::ChangeAction::Connect);
}

TEST_F(Engine, RefreshRewritesCodexHoldsBackOpenClaudeAndLeavesOpenCode) {
  connect(*apps.codex, "llama");
  connect(*apps.claude, "llama");
  connect(*apps.opencode, "llama");
  apps.claude->closed = false;
  const std::vector<cn::OfferedModel> now{offered("qwen")};
  auto out = cn::refresh_connected_apps({}, apps.registry, f.dir, f.state, now, clock);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->updated.size(), 1u);
  EXPECT_EQ(out->updated[0].tool, "codex");
  EXPECT_EQ(written_model(*apps.codex), "qwen");
  ASSERT_EQ(out->waiting.size(), 1u);
  EXPECT_EQ(out->waiting[0].part, std::optional<std::string>("code"));
  EXPECT_EQ(written_model(*apps.opencode), "llama") << "a connected OpenCode is never rewritten";
  ASSERT_TRUE(cn::refresh_connected_apps({}, apps.registry, f.dir, f.state, now, clock));
  EXPECT_EQ(cn::read_pending_changes(f.dir).size(), 1u) << "one waiting update, not two";
  auto again = cn::refresh_connected_apps({}, apps.registry, f.dir, f.state, now, clock);
  EXPECT_TRUE(again->updated.empty()) << "already in line";
  cn::note_folder_unticked(f.state.unticked, f.dir);
  apps.claude->closed = true;
  EXPECT_TRUE(
      cn::refresh_connected_apps({}, apps.registry, f.dir, f.state, {offered("other")}, clock)->updated.empty());
}

TEST_F(Engine, RefreshAddsNoUpdateBesideAnotherWaitingChangeOfThatPart) {
  connect(*apps.claude, "llama");
  apps.claude->closed = false;
  for (auto change : {cn::PendingChange::connect(std::string("qwen")), cn::PendingChange::disconnect()}) {
    ASSERT_TRUE(cn::write_pending_changes(f.dir, {cn::new_pending_for_part("claude", "code", change, clock)}));
    auto out = cn::refresh_connected_apps({}, apps.registry, f.dir, f.state, {offered("qwen")}, clock);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->waiting.size(), 1u);
    const auto pending = cn::read_pending_changes(f.dir);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].change.kind, change.kind) << "the waiting change is left as it was";
  }
}

// ---- The upkeep passes ----------------------------------------------------------------------------

TEST_F(Engine, TheWaitingChangesPassAppliesAgesAndForgetsKeys) {
  connect(*apps.codex);
  rt::ManualClock clock;
  const auto now_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
  auto old = pending("old", "claude", cn::PendingChange::connect("qwen"), now_s - 604800, "code");
  old.operation = operation("op-old");
  auto leave = pending("leave", "codex", cn::PendingChange::disconnect(), now_s);
  auto connect_later = pending("later", "opencode", cn::PendingChange::connect("qwen"), now_s);
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {old, leave, connect_later}));
  apps.claude->closed = false;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The list differs from what the apps were brought in line with: only the disconnect goes.
  auto pass = cn::check_connected_apps({}, apps.registry, f.dir, f.state, served, false, {}, stop, clock);
  EXPECT_TRUE(pass.changed);
  EXPECT_FALSE(fs::exists(apps.codex->config()));
  EXPECT_EQ(pass.seen.count("codex//"), 0u) << "its key went with it";
  EXPECT_EQ(pass.seen.count("claude/code/"), 0u) << "a connect waits for the models first";
  const auto records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(resolved(records[0])->error_category, std::optional<std::string>("timed_out"));
  EXPECT_EQ(cn::read_pending_changes(f.dir).size(), 2u) << "the old entry stays, untied";

  stop->store(true);
  auto stopped = cn::check_connected_apps({}, apps.registry, f.dir, f.state, served, true, pass.seen, stop, clock);
  EXPECT_FALSE(stopped.changed);
  EXPECT_EQ(cn::read_pending_changes(f.dir).size(), 2u);
}

TEST_F(Engine, TheWaitingChangesPassClearsAnUpdateOnceWritten) {
  connect(*apps.codex, "llama");
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {pending("u", "codex", cn::PendingChange::update())}));
  rt::ManualClock clock;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto pass =
      cn::check_connected_apps({}, apps.registry, f.dir, f.state, {offered("qwen")}, true, {}, stop, clock);
  EXPECT_TRUE(pass.changed);
  EXPECT_EQ(written_model(*apps.codex), "qwen");
  EXPECT_TRUE(cn::read_pending_changes(f.dir).empty());
}

TEST_F(Engine, EndedSessionsAreDisconnectedInFileOrder) {
  ASSERT_TRUE(fs::create_directories(f.tmp.path() / "host"));
  vurn_test::ProcFixture fx(f.tmp.path() / "host");
  fx.add(100, "claude", 1000, {"claude"});
  fx.add(101, "codex", 2000, {"codex"}, 'Z');
  fx.add(102, "codex", 3000, {"codex"});
  rt::ManualClock clock;
  cn::ProcessInspector procs(f.tmp.path() / "host", clock);
  connect(*apps.claude);
  connect(*apps.codex);
  connect(*apps.opencode);
  ASSERT_TRUE(cn::write_app_sessions(f.dir, {{"claude", {{100, 1000}}},       // alive
                                             {"codex", {{101, 2000}, {102, 2999}}},  // zombie, reused pid
                                             {"zed", {}},
                                             {"opencode", {}}}));
  Capture log;
  EXPECT_TRUE(cn::disconnect_ended_sessions({}, apps.registry, f.dir, f.state.used, procs));
  EXPECT_TRUE(fs::exists(apps.claude->config()));
  EXPECT_FALSE(fs::exists(apps.codex->config()));
  EXPECT_FALSE(fs::exists(apps.opencode->config()));
  const auto left = cn::read_app_sessions(f.dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].app, "claude");
  const auto lines = log.at(Level::Info, "its session ended; disconnected");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[0].field("app"), "codex");
  EXPECT_EQ(*lines[1].field("app"), "opencode");
  EXPECT_FALSE(cn::disconnect_ended_sessions({}, apps.registry, f.dir, f.state.used, procs));
}

TEST_F(Engine, ServingUpdateUnticksTicksAndRewrites) {
  connect(*apps.codex, "llama");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Capture log;
  auto off = cn::update_connected_apps_to_serving({}, apps.registry, f.dir, f.state, {}, stop, clock);
  EXPECT_TRUE(off.changed);
  EXPECT_FALSE(off.failed);
  EXPECT_FALSE(off.paused);
  EXPECT_EQ(log.count(Level::Info, "unticked until a model serves"), 1u);
  auto on = cn::update_connected_apps_to_serving({}, apps.registry, f.dir, f.state, served, stop, clock);
  EXPECT_TRUE(on.changed);
  EXPECT_FALSE(on.paused);
  EXPECT_EQ(log.count(Level::Info, "ticked again now Vurn serves"), 1u);
  EXPECT_EQ(written_model(*apps.codex), "llama");
  apps.codex->fail_connect = true;
  ASSERT_TRUE(cn::sync_apps_with_serving({}, apps.registry, f.dir, f.state.unticked, {}));
  auto failing = cn::update_connected_apps_to_serving({}, apps.registry, f.dir, f.state, served, stop, clock);
  EXPECT_TRUE(failing.paused) << "models are offered, the app is still paused";
}

}  // namespace

namespace {

TEST_F(Engine, StatusLinesInRegistryOrderWithTheirWording) {
  auto apps_list = [&] { return *cn::list_connected_apps(f.dir); };
  const auto root = f.tmp.path();
  auto lines = cn::list_app_statuses(apps.registry, root, f.state.used, apps_list(), &served, {});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].integration->id(), "opencode");
  EXPECT_EQ(lines[2].integration->id(), "codex");
  EXPECT_EQ(lines[0].state, cn::kNotConnected);
  EXPECT_EQ(lines[0].status, "") << "installed and not connected";
  apps.codex->installed = false;
  EXPECT_EQ(cn::list_app_statuses(apps.registry, root, f.state.used, {}, nullptr, {})[2].status,
            "Not found on this computer (get it from developers.openai.com/codex)");
  apps.codex->installed = true;

  connect(*apps.codex, "qwen");
  lines = cn::list_app_statuses(apps.registry, root, f.state.used, apps_list(), &served, {});
  EXPECT_EQ(lines[2].state, 0u);
  EXPECT_EQ(lines[2].model, std::optional<std::string>("qwen"));
  EXPECT_EQ(lines[2].status, "Settings saved · qwen") << "no request since the connect";
  cn::UsedAppsMemo agents_memo;  // the agent records the request through a memo of its own
  ASSERT_TRUE(agents_memo.record_use({}, f.dir, "codex", 5));
  ASSERT_TRUE(cn::remember_app_session(f.dir, "codex", {{1, std::nullopt}}));
  lines = cn::list_app_statuses(apps.registry, root, f.state.used, apps_list(), nullptr, {});
  EXPECT_EQ(lines[2].status, "Connected · qwen · This session only");
  EXPECT_EQ(lines[2].files, vurn_core::display_path(apps.codex->config()));
  vurn_test::put(apps.codex->config(), "{\"model\": \"mine\"}");
  lines = cn::list_app_statuses(apps.registry, root, f.state.used, apps_list(), nullptr, {});
  EXPECT_EQ(lines[2].state, 1u);
  EXPECT_EQ(lines[2].status, "Connected · its settings were edited since, so they aren't updated automatically · This session only");
}

}  // namespace
