// Waiting changes: the writers under pending.lock, the slots they replace, the resolution of the
// operations they remove, a damaged list kept aside, and the wait of finish-disconnects.

#include <gtest/gtest.h>

#include "core/connect/change_log.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/user_apps.hpp"
#include "core/connect/waiting.hpp"
#include "core/foundation/log.hpp"
#include "tests/connect/connect_test.hpp"

namespace {

using namespace connect_test;
using namespace std::chrono_literals;
using vurn_core::log::Capture;
using vurn_core::log::Level;
using Kind = cn::PendingChange::Kind;

TEST(PendingChanges, CancellingWithoutAListCreatesNeitherFile) {
  Folder f;
  // The value inside the result says whether an entry was removed. With no list there is nothing
  // to remove, and the call ends before it would create the folder's lock file.
  EXPECT_FALSE(*cn::cancel_pending_change({}, f.dir, f.state.changes, "claude"));
  EXPECT_FALSE(*cn::clear_pending_change({}, f.dir, f.state.changes, "claude", "code", std::nullopt));
  EXPECT_FALSE(fs::exists(f.dir / "pending.json"));
  EXPECT_FALSE(fs::exists(f.dir / "pending.lock"));
}

TEST(PendingChanges, RemovingTheLastEntryDeletesTheListAndKeepsTheLockFile) {
  Folder f;
  ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes,
                                        pending("1", "claude", cn::PendingChange::disconnect())));
  EXPECT_EQ(mode_of(f.dir / "pending.json"), 0600u);
  EXPECT_EQ(vurn_test::slurp(f.dir / "pending.json").back(), ']') << "no final line break";
  EXPECT_TRUE(*cn::cancel_pending_change({}, f.dir, f.state.changes, "claude"));
  EXPECT_FALSE(fs::exists(f.dir / "pending.json"));
  // The lock file must outlive the list. If it were deleted while another writer waited on it,
  // that writer and the next one could each lock a different file and write at the same time.
  EXPECT_TRUE(fs::exists(f.dir / "pending.lock"));
}

TEST(PendingChanges, AddingReplacesTheEntriesOfItsSlotAndAppends) {
  struct Case {
    const char* what;
    std::optional<std::string> stored_part, stored_dir, new_part, new_dir;
    bool replaced;
  };
  // An entry is replaced when app and part are equal and the folders are equal or one of them is
  // missing. A missing folder matches any folder, but a missing part matches only a missing part,
  // as the last case shows.
  const Case cases[] = {
      {"same part, no folders", "code", std::nullopt, "code", std::nullopt, true},
      {"the older one has no folder", "code", std::nullopt, "code", "/p", true},
      {"the new one has no folder", "code", "/p", "code", std::nullopt, true},
      {"the same folder spelled twice", std::nullopt, "/p//q", std::nullopt, "/p/q", true},
      {"other folders", std::nullopt, "/p", std::nullopt, "/q", false},
      {"other parts", "code", std::nullopt, "desktop", std::nullopt, false},
      {"a part against none", std::nullopt, std::nullopt, "code", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Folder f;
    auto stored = pending("1", "claude", cn::PendingChange::disconnect(), 1, c.stored_part);
    stored.dir = c.stored_dir;
    // An entry of another app stands between the two, so the order can be checked: the new entry
    // goes to the end, giving 2, 3, and doesn't take the place of the one it replaces.
    auto other = pending("2", "codex", cn::PendingChange::update());
    auto added = pending("3", "claude", cn::PendingChange::connect("m"), 2, c.new_part);
    added.dir = c.new_dir;
    ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes, stored));
    ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes, other));
    ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes, added));
    const auto list = cn::read_pending_changes(f.dir);
    std::vector<std::string> ids;
    for (const auto& p : list) ids.push_back(p.id);
    const std::vector<std::string> want = c.replaced ? std::vector<std::string>{"2", "3"}
                                                     : std::vector<std::string>{"1", "2", "3"};
    EXPECT_EQ(ids, want) << c.what;
  }
}

TEST(PendingChanges, TheQueriesReadTheListWithoutALock) {
  Folder f;
  EXPECT_FALSE(cn::has_pending_changes(f.dir));
  ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes,
                                        pending("1", "codex", cn::PendingChange::connect("m"))));
  ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes,
                                        pending("2", "claude", cn::PendingChange::update(), 1, "code")));
  EXPECT_FALSE(cn::has_pending_changes(f.dir)) << "only a waiting disconnect counts";
  EXPECT_TRUE(cn::pending_change_for_app(f.dir, "codex"));
  // The only entry for claude so far belongs to the part "code", and this query doesn't return it.
  // The codex entry has no part and is found. Entries with a part are seen through
  // pending_changes_for_app.
  EXPECT_FALSE(cn::pending_change_for_app(f.dir, "claude"));
  ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes,
                                        pending("3", "claude", cn::PendingChange::disconnect(), 1, "desktop")));
  EXPECT_TRUE(cn::has_pending_changes(f.dir));
  EXPECT_EQ(cn::pending_changes_for_app(f.dir, "claude").size(), 2u);
  // Restoring replaces what the app has waiting with the given list. Entries 2 and 3 go although
  // their parts differ from that of 9, the codex entry stays, and 9 is added at the end.
  ASSERT_TRUE(cn::restore_pending_changes({}, f.dir, f.state.changes, "claude",
                                          {pending("9", "claude", cn::PendingChange::update())}));
  const auto list = cn::read_pending_changes(f.dir);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "9");
  // An empty list of ids removes nothing and gives false. It doesn't mean "remove everything", as
  // the next call still finds both entries.
  EXPECT_FALSE(*cn::remove_pending_changes({}, f.dir, f.state.changes, {}));
  EXPECT_TRUE(*cn::remove_pending_changes({}, f.dir, f.state.changes, {"1", "9"}));
  EXPECT_FALSE(fs::exists(f.dir / "pending.json"));
}

TEST(PendingChanges, AnEntryCancelledOutsideAChangeRunIsResolvedAtOnceAndInsideOneLeftToTheRun) {
  for (bool in_run : {false, true}) {
    Folder f;
    auto waiting = pending("1", "claude", cn::PendingChange::disconnect());
    // The operation's id is what links the waiting entry to the change record checked below, where
    // it comes back as change_id.
    waiting.operation = operation("op-1", cn::ChangeAction::Disconnect);
    ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes, waiting));
    cn::JobContext job;
    // This flag alone decides who reports the outcome. Inside a run the cancelled entry is removed
    // without a record, since the run resolves the operation itself; a record here as well would
    // resolve it twice.
    job.in_change = in_run;
    EXPECT_TRUE(*cn::cancel_pending_change(job, f.dir, f.state.changes, "claude"));
    const auto records = cn::take_app_change_records(f.state.changes, f.dir);
    if (in_run) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].change_id, "op-1");
    EXPECT_EQ(records[0].app, "claude");
    EXPECT_EQ(records[0].action, cn::ChangeAction::Disconnect);
    // The step can be one of several types, so the test asks for the resolved one and gets null
    // for another. A cancelled operation carries no error category, because cancelling is not a
    // failure.
    const auto* resolved = std::get_if<cn::AppChange::Resolved>(&records[0].step);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->outcome, vurn_core::status::ipc::ChangeOutcome::Cancelled);
    EXPECT_FALSE(resolved->error_category.has_value());
  }
}

TEST(PendingChanges, ADamagedListReadsEmptyAndTheNextWriterKeepsItAside) {
  Folder f;
  // This is valid JSON, but "later" is not a kind of change that can be read. One such entry makes
  // the whole list count as damaged.
  vurn_test::put(f.dir / "pending.json", R"([{"tool":"claude","since":1,"change":{"kind":"later"}}])");
  vurn_test::put(f.dir / "pending.damaged", "an older one");
  EXPECT_TRUE(cn::read_pending_changes(f.dir).empty());
  EXPECT_FALSE(cn::has_pending_changes(f.dir));
  EXPECT_TRUE(fs::exists(f.dir / "pending.json")) << "readers move nothing";
  Capture cap;
  ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes,
                                        pending("1", "codex", cn::PendingChange::disconnect())));
  // The newly damaged list takes the place of the older one kept under the same name, so one
  // damaged list is kept at a time.
  EXPECT_EQ(vurn_test::slurp(f.dir / "pending.damaged"), R"([{"tool":"claude","since":1,"change":{"kind":"later"}}])");
  // The writer starts from an empty list, so its own entry is the only one. The entries of the
  // damaged list are not carried over.
  EXPECT_EQ(cn::read_pending_changes(f.dir).size(), 1u);
  const auto warned = cap.at(Level::Warn, "the list of waiting app changes can't be read; it's kept");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "vurn_core::connect");
  EXPECT_NE(warned[0].field("error"), nullptr);
  EXPECT_EQ(cn::list_damaged_connect_files(f.dir), std::vector<fs::path>{f.dir / "pending.damaged"});
}

TEST(PendingChanges, AListThatCannotBeReadIsNotWrittenOver) {
  Folder f;
  // Reading fails here for another reason than bad content. The writer must then refuse, because
  // it can't know which entries it would lose, and it doesn't move the folder aside as it does
  // with a damaged list.
  fs::create_directories(f.dir / "pending.json");  // a folder in the file's place
  EXPECT_FALSE(cn::record_pending_change({}, f.dir, f.state.changes,
                                         pending("1", "codex", cn::PendingChange::disconnect())));
  EXPECT_TRUE(fs::is_directory(f.dir / "pending.json"));
}

TEST(PendingChanges, FinishDisconnectsLooksAgainAfterTheShortestWaitOfTheWaitingDisconnects) {
  struct Case {
    const char* what;
    std::vector<cn::Pending> list;
    std::optional<std::chrono::seconds> wait;
  };
  // Claude Code alone waits 15 seconds, Codex and Claude Desktop 5 each, so the first case gives
  // min(15, 5) = 5. Entries that aren't disconnects, or whose app has no integration, add no wait;
  // if nothing else is left, the answer is nullopt.
  const Case cases[] = {
      {"Claude Code and Codex", {pending("1", "claude", cn::PendingChange::disconnect(), 1, "code"),
                                 pending("2", "codex", cn::PendingChange::disconnect())}, 5s},
      {"Claude Code alone", {pending("1", "claude", cn::PendingChange::disconnect(), 1, "code")}, 15s},
      {"Claude Desktop", {pending("1", "claude", cn::PendingChange::disconnect(), 1, "desktop")}, 5s},
      {"no disconnect", {pending("1", "claude", cn::PendingChange::connect("m"), 1, "code")}, std::nullopt},
      {"an app with no integration", {pending("1", "other", cn::PendingChange::disconnect())}, std::nullopt},
  };
  for (const auto& c : cases) {
    Folder f;
    cn::AppsSetup setup;
    // Home, host root and connect folder all lie in the test's temporary folder, so the
    // integrations built from this setup don't look at the apps of the machine that runs the test.
    setup.dirs.home = f.home;
    setup.dirs.host_root = f.tmp.path() / "host";
    setup.connect_dir = f.dir;
    const cn::UserApps apps(setup, f.clock, f.state);
    for (const auto& p : c.list) ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes, p));
    EXPECT_EQ(cn::waiting_disconnect_recheck(apps.registry, f.dir), c.wait) << c.what;
  }
}

}  // namespace
