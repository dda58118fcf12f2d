// App change records: the per-folder cap of the log, cancelled operations reported once, new
// waiting changes tied to their operation, and operations given up after seven days.

#include <gtest/gtest.h>

#include <future>

#include "tests/connect/connect_test.hpp"
#include "tests/support/lock_holder.hpp"
#include "core/connect/change_log.hpp"
#include "core/connect/pending.hpp"

namespace {

using namespace connect_test;
using Outcome = vurn_core::status::ipc::ChangeOutcome;

// The id becomes the operation's id and comes back as the record's change_id, which is how the
// tests below tell records apart. The step is Requested, so resolved() gives null for such a
// record.
cn::AppChange record_for(std::string id, vurn_core::runtime::Clock& clock) {
  return cn::new_app_change(operation(std::move(id)), "codex", cn::AppChange::Requested{}, clock);
}

// Null when the record's step is anything but Resolved, so callers assert on the pointer before
// they read the outcome through it.
const cn::AppChange::Resolved* resolved(const cn::AppChange& c) { return std::get_if<cn::AppChange::Resolved>(&c.step); }

// The folder gets 500 + 501 = 1001 records, one over the cap, so only the oldest, "0", may go. The
// other folder's record is stored in between: a cap counted over the whole log would see 1002
// records and drop "1" as well.
TEST(AppChangeLog, KeepsTheNewest1000OfAFolderAndLeavesOtherFoldersAlone) {
  Folder f;
  const fs::path other = f.tmp.path() / "other";
  for (int i = 0; i < 500; ++i) cn::store_change_record(f.state.changes, f.dir, record_for(std::to_string(i), f.clock));
  cn::store_change_record(f.state.changes, other, record_for("other", f.clock));
  for (int i = 500; i < 1001; ++i) cn::store_change_record(f.state.changes, f.dir, record_for(std::to_string(i), f.clock));
  // The folder spelled with a doubled separator is the same folder.
  const auto taken = cn::take_app_change_records(f.state.changes, f.tmp.path() / "state//connect");
  ASSERT_EQ(taken.size(), 1000u);
  EXPECT_EQ(taken.front().change_id, "1");
  EXPECT_EQ(taken.back().change_id, "1000");
  // Taking hands the records over and removes them from the log, but only those of the folder
  // asked for, so the other folder's record is still there afterwards.
  EXPECT_TRUE(cn::take_app_change_records(f.state.changes, f.dir).empty());
  const auto rest = cn::take_app_change_records(f.state.changes, other);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].change_id, "other");
}

// The list goes from a, b and c to c alone. Two entries vanish, but they carry one operation, so
// one record is due. The operation of c is still carried by a listed entry and gets none.
TEST(AppChangeLog, AVanishedOperationSharedByTwoWaitingChangesIsReportedOnce) {
  Folder f;
  auto a = pending("1", "claude", cn::PendingChange::disconnect(), 1, "code");
  auto b = pending("2", "claude", cn::PendingChange::disconnect(), 1, "desktop");
  auto c = pending("3", "codex", cn::PendingChange::connect("m"));
  a.operation = b.operation = operation("shared");
  c.operation = operation("kept");
  cn::record_cancelled_changes(f.state.changes, f.dir, {a, b, c}, {c});
  const auto records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].change_id, "shared");
  ASSERT_NE(resolved(records[0]), nullptr);
  EXPECT_EQ(resolved(records[0])->outcome, Outcome::Cancelled);
  // No time is passed to record_cancelled_changes, so the test can only check that the record was
  // stamped at all.
  EXPECT_GT(records[0].at, 0u);
}

TEST(AppChangeLog, NewWaitingChangesOfTheAppGetTheOperationAndReplacedOnesAreCancelled) {
  Folder f;
  auto old = pending("1", "claude", cn::PendingChange::disconnect(), 1, "desktop");
  old.operation = operation("earlier");
  ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes, old));
  // Taken before the change runs: tag_new_waiting_changes compares the list on disk with this copy
  // to tell which entries are new.
  const auto before = cn::read_pending_changes(f.dir);
  // Nothing new for the app: false, and the list is not rewritten.
  const auto stamp = fs::last_write_time(f.dir / "pending.json");
  // The star reads the bool inside the Result: false says that no entry was tagged, which is
  // different from a failed call.
  EXPECT_FALSE(*cn::tag_new_waiting_changes({}, f.dir, f.state.changes, "claude", before, operation("now")));
  EXPECT_EQ(fs::last_write_time(f.dir / "pending.json"), stamp);
  // The change left a new entry of the app (tagged), one of another app and an update (untagged).
  auto fresh = pending("2", "claude", cn::PendingChange::connect("m"), 2, "code");
  fresh.operation = operation("earlier");  // an operation it carried is replaced
  ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes, fresh));
  ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes,
                                        pending("3", "codex", cn::PendingChange::disconnect())));
  ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes,
                                        pending("4", "claude", cn::PendingChange::update(), 2, "x")));
  // Drains whatever storing the entries above may have logged, so that the empty check at the end
  // speaks for the tagging call alone.
  cn::take_app_change_records(f.state.changes, f.dir);
  EXPECT_TRUE(*cn::tag_new_waiting_changes({}, f.dir, f.state.changes, "claude", before,
                                           operation("now", cn::ChangeAction::ChangeModel)));
  const auto list = cn::read_pending_changes(f.dir);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].operation->id, "earlier");
  // Compared as a whole operation, not by id: the action, ChangeModel, has to arrive in the entry
  // too.
  EXPECT_EQ(list[1].operation, operation("now", cn::ChangeAction::ChangeModel));
  EXPECT_FALSE(list[2].operation.has_value());
  EXPECT_FALSE(list[3].operation.has_value());
  // "earlier" is still carried by the first entry, so nothing was cancelled.
  EXPECT_TRUE(cn::take_app_change_records(f.state.changes, f.dir).empty());
}

// Seven days are 604800 seconds. An entry of exactly that age is given up, one of 604799 seconds
// is not. The limit works on the operation rather than the entry: the twin is ten seconds old but
// shares "old" with the first entry, so it is untied as well.
TEST(AppChangeLog, OperationsSevenDaysOldAreUntiedFromEveryEntryAndTimeOut) {
  const std::uint64_t now = 10'000'000;
  Folder f;
  auto exact = pending("1", "claude", cn::PendingChange::disconnect(), now - 604800, "code");
  auto young_twin = pending("2", "claude", cn::PendingChange::disconnect(), now - 10, "desktop");
  auto one_second_younger = pending("3", "codex", cn::PendingChange::connect("m"), now - 604799);
  exact.operation = young_twin.operation = operation("old");
  one_second_younger.operation = operation("young");
  for (const auto& p : {exact, young_twin, one_second_younger})
    ASSERT_TRUE(cn::record_pending_change({}, f.dir, f.state.changes, p));
  cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_TRUE(cn::check_waiting_change_age({}, f.dir, f.state.changes, now));
  const auto list = cn::read_pending_changes(f.dir);
  ASSERT_EQ(list.size(), 3u) << "the waiting changes themselves stay";
  EXPECT_FALSE(list[0].operation.has_value());
  EXPECT_FALSE(list[1].operation.has_value());
  EXPECT_EQ(list[2].operation->id, "young");
  // Two entries were untied, yet there is one record, because they shared the operation.
  const auto records = cn::take_app_change_records(f.state.changes, f.dir);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].change_id, "old");
  EXPECT_EQ(records[0].app, "claude");
  // The record carries the time handed to the check, not the time of the fixture's clock.
  EXPECT_EQ(records[0].at, now);
  ASSERT_NE(resolved(records[0]), nullptr);
  EXPECT_EQ(resolved(records[0])->outcome, Outcome::Cancelled);
  EXPECT_EQ(resolved(records[0])->error_category, "timed_out");
}

// The lock is held elsewhere for the whole test and there is no pending.json. The check runs on
// its own thread so that waiting for the lock shows up as a timeout instead of blocking the test's
// own thread.
TEST(AppChangeLog, WithoutAListTheAgeCheckTakesNoLock) {
  Folder f;
  fs::create_directories(f.dir);
  vurn_test::LockHolder other(f.dir / "connect.lock");
  ASSERT_TRUE(other.held());
  auto checked = std::async(
      std::launch::async, [&] { return cn::check_waiting_change_age({}, f.dir, f.state.changes, 1'000'000'000); });
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "it waited for the lock";
  EXPECT_TRUE(checked.get());
}

// App and part must both match. A pair without a part does not cover the entry for "code", and a
// pair for "code" does not cover an entry without a part. With no pairs at all the entry is
// unlisted.
TEST(AppChangeLog, AWaitingChangeIsUnlistedUnlessAPairNamesItsAppAndPart) {
  const auto code = pending("1", "claude", cn::PendingChange::update(), 1, "code");
  const auto whole = pending("2", "claude", cn::PendingChange::update());
  using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_TRUE(cn::is_waiting_change_unlisted({}, code));
  EXPECT_TRUE(cn::is_waiting_change_unlisted(Pairs{{"claude", std::nullopt}}, code));
  EXPECT_FALSE(cn::is_waiting_change_unlisted(Pairs{{"codex", std::nullopt}, {"claude", "code"}}, code));
  EXPECT_TRUE(cn::is_waiting_change_unlisted(Pairs{{"claude", "code"}}, whole));
  EXPECT_FALSE(cn::is_waiting_change_unlisted(Pairs{{"claude", std::nullopt}}, whole));
}

}  // namespace
