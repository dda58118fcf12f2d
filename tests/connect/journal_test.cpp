// The journal across files (prepare, finish, undo) and the recovery of changes cut short, with
// its failure table and edge cases. The single-file steps are made here the way the writers make
// them: journal, file, record, settle.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>

#include "core/connect/apply.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/clock.hpp"
#include "tests/connect/connect_test.hpp"
#include "tests/support/kill_at.hpp"
#include "tests/support/lock_holder.hpp"

namespace {

using namespace connect_test;
using namespace std::chrono_literals;
using vurn_core::log::Capture;
using vurn_core::log::Level;

// The tool is fixed and the prior is an empty object, so equal arguments give equal text and the
// tests can compare whole record files as strings. With keys_only set, the result is the text a
// record is expected to hold once somebody else has changed its file.
std::string record_text(const std::string& path, const std::string& written, bool keys_only = false) {
  cn::Record r;
  r.tool = "codex";
  r.path = path;
  r.written = written;
  r.prior = vurn_core::json::Value::object();
  r.keys_only = keys_only;
  return *cn::record_to_json(r);
}

// One single-file step as the writers make it: the journal first, then the file, the record, and
// the settling of the journal.
void step(const fs::path& record, const fs::path& file, std::optional<std::string> after,
          std::optional<std::string> record_after) {
  // Both before-texts are read from the disk at this point, so this has to run ahead of the writes
  // below. A missing file or record is read as nullopt, which is how the journal tells "was not
  // there" from "was empty".
  cn::Prepared p{file.string(), read_if(file), after, read_if(record), record_after};
  // A failed ASSERT returns from this helper only and the calling test runs on, so the checks
  // after a step must hold by themselves.
  ASSERT_TRUE(cn::write_prepared_file(record, p));
  if (after) {
    vurn_test::put(file, *after);
  } else {
    fs::remove(file);
  }
  if (record_after) {
    vurn_test::put(record, *record_after);
  } else {
    fs::remove(record);
  }
  // Inside a prepared change this leaves the prepared file where it is, because the record is
  // held. Outside one it removes it. Tests rely on both results.
  cn::settle_prepared_file(record);
}

// The error code keeps a missing folder from throwing. It then gives an empty set, just as an
// empty folder does, so an empty result doesn't prove that the folder exists.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The starting point of the tests: the config exists with one user line, the catalog doesn't
// exist, and the connect folder is there but empty. An undo can therefore be checked on a file to
// put back and on a file to remove.
struct Journal : Folder {
  fs::path config = home / ".codex" / "config.toml";
  fs::path catalog = home / ".codex" / "tessaryn-models.json";
  // The record's path is worked out from the connect folder, the tool and the app file's path. The
  // tests must pass the same three values as the code under test, or they would look at another
  // record.
  fs::path config_record = cn::record_file_path(dir, "codex", config);
  fs::path catalog_record = cn::record_file_path(dir, "codex", catalog);
  // The recovery's clock (it judges a temporary's age by the clock's wall time).
  vurn_core::runtime::ManualClock clock;

  Journal() {
    vurn_test::put(config, "user = 1\n");
    fs::create_directories(dir);
  }

  // Codex's two files changed inside one prepared change: its file written, the catalog created.
  cn::PreparedChange change_both() {
    // The change has to be prepared before the two steps: it takes down the texts to go back to,
    // and it holds the records so that the prepared files outlast their steps.
    auto change = cn::prepare_app_change({}, dir, "codex", "codex", {config, catalog});
    EXPECT_TRUE(change);
    step(config_record, config, "ours\n", record_text(config.string(), "ours\n"));
    // The catalog gets no record, so after this step its prepared file is the only trace of it
    // under its record's name. Undo has to manage without a record here.
    step(catalog_record, catalog, "{}\n", std::nullopt);
    return std::move(*change);
  }
};

TEST(ChangeJournal, PreparingJournalsEveryFileBeforeAnyIsTouchedAndFinishingLeavesNothing) {
  Journal j;
  auto change = cn::prepare_app_change({}, j.dir, "codex", "codex", {j.config, j.catalog});
  ASSERT_TRUE(change);
  // The change file is read back before any step runs, which shows that the texts to go back to
  // are on disk while both app files are still untouched.
  const auto snapshot = cn::parse_connect_file<cn::ChangeJournal>(vurn_test::slurp(j.dir / "codex.change"));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->before.size(), 2u);
  // The four values are the app file, its text, its record's path and the record's text. The last
  // is nullopt because no record existed when the change was prepared.
  EXPECT_EQ(snapshot->before[0], (cn::Before{j.config.string(), "user = 1\n", j.config_record.string(), std::nullopt}));
  // No text means that the catalog did not exist. That differs from an empty text: an undo has to
  // remove the file, not write an empty one.
  EXPECT_FALSE(snapshot->before[1].text.has_value());
  EXPECT_EQ(mode_of(j.dir / "codex.change"), 0600u);
  EXPECT_TRUE(cn::is_file_in_change(j.config_record));
  // The record says "x" was written although the file holds something else. Finishing doesn't
  // mind, and the record stays.
  step(j.config_record, j.config, "user = 1\nmodel = \"m\"\n", record_text(j.config.string(), "x"));
  step(j.catalog_record, j.catalog, "{}\n", std::nullopt);
  EXPECT_TRUE(fs::exists(cn::prepared_file_path(j.config_record))) << "a held record keeps its journal";
  cn::finish_prepared_change(*change);
  EXPECT_FALSE(cn::is_file_in_change(j.config_record));
  // The one entry left is the config's record. The catalog's step wrote no record, and the change
  // file and both prepared files are gone.
  EXPECT_EQ(entries(j.dir), (std::set<std::string>{j.config_record.filename().string()}));
}

TEST(ChangeJournal, UndoPutsBackEveryFileAndRecordAndRemovesAFileTheChangeCreated) {
  Journal j;
  const std::string old_record = record_text(j.config.string(), "user = 1\n");
  // The old record must be there before the change is prepared, since the undo returns to what was
  // read at that moment. Written later, it would count as part of the change.
  vurn_test::put(j.config_record, old_record);
  auto change = j.change_both();
  // The list names what was not put back, so an empty one means that both files and their records
  // are as before. The config goes from "ours\n" to "user = 1\n", and the catalog, which had no
  // text before, is removed.
  EXPECT_TRUE(cn::undo_prepared_change(change).empty());
  EXPECT_EQ(vurn_test::slurp(j.config), "user = 1\n");
  EXPECT_EQ(vurn_test::slurp(j.config_record), old_record);
  EXPECT_FALSE(fs::exists(j.catalog));
  EXPECT_EQ(entries(j.dir), (std::set<std::string>{j.config_record.filename().string()}));
}

TEST(ChangeJournal, AFileEditedSinceIsLeftAsItIsAndItsRecordKeepsOnlyTheKeys) {
  Journal j;
  auto change = cn::prepare_app_change({}, j.dir, "codex", "codex", {j.config});
  ASSERT_TRUE(change);
  step(j.config_record, j.config, "ours\n", record_text(j.config.string(), "ours\n"));
  // This text is neither the one before the change ("user = 1\n") nor the one the change wrote
  // ("ours\n"). Undo can't put the old text back without losing the edit.
  vurn_test::put(j.config, "the user's\n");
  const auto left = cn::undo_prepared_change(*change);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], vurn_core::display_path(j.config) + " changed meanwhile, so it was left as it is");
  EXPECT_EQ(vurn_test::slurp(j.config), "the user's\n");
  // The record stays on the written side, with "ours\n" as its written text, and differs from what
  // the step stored in the keys_only flag alone.
  EXPECT_EQ(vurn_test::slurp(j.config_record), record_text(j.config.string(), "ours\n", true));
  EXPECT_FALSE(fs::exists(j.dir / "codex.change")) << "a file changed meanwhile is no failure";
}

// Undo has to bear being run again after it was cut short. A file that already holds its earlier
// text counts as put back, not as changed meanwhile, and the record is still brought back to its
// earlier state.
TEST(ChangeJournal, ARepeatedUndoFindsTheFileBackAndListsNothing) {
  Journal j;
  auto change = cn::prepare_app_change({}, j.dir, "codex", "codex", {j.config});
  ASSERT_TRUE(change);
  step(j.config_record, j.config, "ours\n", record_text(j.config.string(), "ours\n"));
  // The file went back before the undo could deal with its record (an undo cut short).
  vurn_test::put(j.config, "user = 1\n");
  EXPECT_TRUE(cn::undo_prepared_change(*change).empty());
  EXPECT_FALSE(fs::exists(j.config_record)) << "the record is as before: none";
  EXPECT_TRUE(entries(j.dir).empty());
}

TEST(ChangeJournal, AFileThatCannotBePutBackKeepsTheJournalAndIsNamedWithItsError) {
  Journal j;
  auto change = j.change_both();
  fs::remove(j.catalog);
  // A folder under the catalog's name makes reading fail, which is not the same as a missing file.
  // A missing catalog would already be its state before the change and would count as undone.
  fs::create_directories(j.catalog);  // unreadable as a file
  const auto left = cn::undo_prepared_change(change);
  ASSERT_EQ(left.size(), 1u);
  // The error gives the full path, while the line for a file changed meanwhile uses the display
  // path. The change file stays in this case, so that a later recovery can try again.
  EXPECT_EQ(left[0], j.catalog.string() + " isn't a regular file");
  EXPECT_EQ(vurn_test::slurp(j.config), "user = 1\n") << "the other file went back";
  EXPECT_TRUE(fs::exists(j.dir / "codex.change"));
}

TEST(ChangeJournal, AFileThatIsNotUtf8CannotBePrepared) {
  Journal j;
  // The byte 0xff can't occur in valid UTF-8, so the text can't go into the journal as it is.
  vurn_test::put(j.config, "name = \"\xff\"\n");
  // The catalog comes first on purpose: it can be prepared, and the failure comes with the second
  // file. The checks below then show that no hold on the first record and no file in the folder is
  // left behind.
  auto change = cn::prepare_app_change({}, j.dir, "codex", "codex", {j.catalog, j.config});
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().kind(), vurn_core::ErrorKind::Io);
  EXPECT_TRUE(entries(j.dir).empty());
  EXPECT_FALSE(cn::is_file_in_change(j.catalog_record));
}

TEST(ChangeJournal, AChangeFileThatARecoveryKeptIsNeverWrittenOver) {
  Journal j;
  // The content isn't a readable journal, and its mere presence is enough to refuse the change.
  // Writing over it would lose the texts needed to go back.
  vurn_test::put(j.dir / "codex.change", "kept for a person to look at");
  auto change = cn::prepare_app_change({}, j.dir, "codex", "codex", {j.config});
  ASSERT_FALSE(change);
  EXPECT_STREQ(change.error().category(), "config_unreadable");
  // The error has to name the file, because no new change of this app can be prepared until
  // somebody has dealt with it.
  EXPECT_NE(change.error().detail().find(vurn_core::display_path(j.dir / "codex.change")), std::string::npos);
  EXPECT_EQ(vurn_test::slurp(j.dir / "codex.change"), "kept for a person to look at");
}

// The settings go onto the file as it stands when they are written: the text the change read is
// taken only while the file is where and as it was then, and a file changed, replaced or removed
// since is read again. The disconnect then gives back what the file held at the edit.
TEST(ChangeJournal, AFileChangedBetweenThePreparingAndTheEditIsReadAgain) {
  // The text comes to 2 + 20000 + 10 = 20012 bytes, against 9 in the first case. Both must end the
  // same way.
  const std::string large = "# " + std::string(20000, 'x') + "\nuser = 1\n";
  // The last member serves twice: it is the text the edit must build on, and the text the
  // disconnect must give back. It is nullopt where the file was gone by then.
  struct Case {
    const char* name;
    std::string before;
    std::function<void(const fs::path&)> meanwhile;
    std::optional<std::string> at_the_edit;
  };
  const std::vector<Case> cases = {
      {"unchanged", "user = 1\n", [](const fs::path&) {}, "user = 1\n"},
      {"unchanged, its text kept apart", large, [](const fs::path&) {}, large},
      {"rewritten longer", "user = 1\n", [](const fs::path& f) { vurn_test::put(f, "user = 22\n"); },
       "user = 22\n"},
      {"replaced by a file of its size", "user = 1\n",
       [](const fs::path& f) {
         // Writing a second file and renaming it over the first puts another file under the same
         // path. Both texts are 9 bytes long, so a comparison of sizes alone would miss the change
         // and bring back "user = 1\n".
         vurn_test::put(f.string() + ".new", "user = 2\n");
         fs::rename(f.string() + ".new", f);
       },
       "user = 2\n"},
      {"removed", "user = 1\n", [](const fs::path& f) { fs::remove(f); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    vurn_test::put(j.config, c.before);
    auto change = cn::prepare_app_change({}, j.dir, "codex", "codex", {j.config});
    ASSERT_TRUE(change);
    c.meanwhile(j.config);
    const std::vector<cn::KeyEdit> edits{{{"model"}, vurn_core::json::Value("m")}};
    // Passing the prepared change makes this edit part of it, and so lets it use the text read
    // while preparing. That text may be used in the two unchanged cases only.
    auto applied = cn::apply_app_config_change({}, j.dir, "codex", j.config, edits, std::nullopt, std::nullopt,
                                               std::nullopt, &*change);
    ASSERT_TRUE(applied) << applied.error().text();
    // The change is closed before the disconnect below, so the disconnect runs as a step of its
    // own and not under a held record.
    cn::finish_prepared_change(*change);
    const std::string now = vurn_test::slurp(j.config);
    EXPECT_NE(now.find("model = \"m\""), std::string::npos) << now;
    // The whole text from the time of the edit must still be in the file. Had the edit used the
    // prepared text in the "rewritten longer" case, the file would hold "user = 1" and this search
    // for "user = 22\n" would fail.
    if (c.at_the_edit) EXPECT_NE(now.find(*c.at_the_edit), std::string::npos) << now;
    ASSERT_TRUE(cn::undo_app_records({}, j.dir, "codex", j.config));
    // In the "removed" case both sides are nullopt: the edit created the file anew, so the
    // disconnect must delete it and not leave an empty one.
    EXPECT_EQ(read_if(j.config), c.at_the_edit);
  }
}

TEST(ChangeJournal, FinishingRemovesTheChangeFileFirstSoAKillThenSettlesOnTheSideAfter) {
  // Where such a cut can't be carried out, the test ends here and passes without having checked
  // anything.
  if (!vurn_test::kill_at::carried_here()) return;
  Journal j;
  const std::string record = record_text(j.config.string(), "ours\n");
  {
    auto change = j.change_both();
    // A kill right after the commit point: the change file is gone, the prepared files are not.
    // The change file's removal is the first file operation, the folder's flush the second.
    const auto ending = vurn_test::kill_at::run_cut_at(2, [&] {
      cn::finish_prepared_change(change);
      return true;
    });
    // If the finish had run to its end, the prepared files would be gone and the recovery below
    // would have nothing to settle, so the cut itself is asserted.
    ASSERT_EQ(ending, vurn_test::kill_at::Ending::Cut);
  }
  EXPECT_FALSE(fs::exists(j.dir / "codex.change"));
  EXPECT_TRUE(fs::exists(cn::prepared_file_path(j.config_record)));
  // With the change file gone, the recovery judges each prepared file alone and finds both app
  // files on the side after, so the new texts stay. If the prepared files went first, a kill would
  // leave the change file, and the recovery would undo a finished change.
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  EXPECT_EQ(vurn_test::slurp(j.config), "ours\n");
  EXPECT_EQ(vurn_test::slurp(j.config_record), record);
  EXPECT_EQ(vurn_test::slurp(j.catalog), "{}\n");
  // The recovery takes the connect lock, and its lock file stays in the folder afterwards.
  EXPECT_EQ(entries(j.dir), (std::set<std::string>{"connect.lock", j.config_record.filename().string()}));
}

// ---- Recovery of single-file journals ------------------------------------------------------------

TEST(Recovery, APreparedFileSettlesTheRecordOnTheSideTheFileIsOn) {
  // The first, second, fourth and fifth texts go into the journal, on_disk is what the app file
  // holds when the recovery starts, and record is the expected result. A nullopt stands for a
  // missing file throughout.
  struct Case {
    const char* what;
    std::optional<std::string> before, after, on_disk, record_before, record_after;
    std::optional<std::string> record;  // what the record file holds afterwards
  };
  const std::string rb = record_text("/f", "b"), ra = record_text("/f", "a");
  // The side after is compared first, which decides the "s" case. A third text keeps the record
  // after with keys_only set, or the record before if there is none after. If neither parses, no
  // record is left.
  const Case cases[] = {
      {"the change went through", "b", "a", "a", rb, ra, ra},
      {"the change did not happen", "b", "a", "b", rb, ra, rb},
      {"it did not happen and there was no record", "b", "a", "b", std::nullopt, ra, std::nullopt},
      {"before and after equal count as gone through", "s", "s", "s", rb, ra, ra},
      {"a deletion that went through", "b", std::nullopt, std::nullopt, rb, std::nullopt, std::nullopt},
      {"somebody else wrote a third text", "b", "a", "c", rb, ra, record_text("/f", "a", true)},
      {"a third text with no record after", "b", "a", "c", rb, std::nullopt, record_text("/f", "b", true)},
      {"a third text and neither record parses", "b", "a", "c", "bad", "worse", std::nullopt},
  };
  for (const auto& c : cases) {
    Journal j;
    const fs::path file = j.home / "app.json";
    const fs::path record = cn::record_file_path(j.dir, "codex", file);
    if (c.on_disk) vurn_test::put(file, *c.on_disk);
    // The stale text matches no expected result, so each case shows that the recovery really wrote
    // the record or removed it, and didn't just leave what was there.
    vurn_test::put(record, "stale");
    vurn_test::put(cn::prepared_file_path(record),
                   *cn::prepared_to_json({file.string(), c.before, c.after, c.record_before, c.record_after}));
    Capture cap;
    cn::recover_cut_short_changes({}, j.dir, j.clock);
    EXPECT_EQ(read_if(record), c.record) << c.what;
    EXPECT_EQ(read_if(file), c.on_disk) << c.what << ": the app file is never written";
    EXPECT_FALSE(fs::exists(cn::prepared_file_path(record))) << c.what;
    const auto done = cap.at(Level::Info, "a change cut short was finished or undone");
    ASSERT_EQ(done.size(), 1u) << c.what;
    EXPECT_EQ(*done[0].field("file"), vurn_core::display_path(file));
  }
}

TEST(Recovery, TheFailureTableKeepsWhatCannotBeSettled) {
  Journal j;
  const fs::path file = j.home / "app.json";
  const fs::path record = cn::record_file_path(j.dir, "codex", file);
  const auto prepared = cn::prepared_file_path(record);
  // This one journal serves the blocks below. Each block puts one obstacle in its way and clears
  // it again, so the journal has to survive them all until the last recovery.
  const std::string journal = *cn::prepared_to_json({file.string(), "b", "a", std::nullopt, record_text("/f", "a")});
  {
    // Unreadable journal files are kept, with a warning each.
    vurn_test::put(j.dir / "broken.prepared", "{");
    // "{" is not JSON at all, while "{}" parses but lacks what a change file needs. Both count as
    // unreadable.
    vurn_test::put(j.dir / "broken.change", "{}");
    Capture cap;
    cn::recover_cut_short_changes({}, j.dir, j.clock);
    EXPECT_EQ(cap.count(Level::Warn, "a change cut short can't be read; it's kept"), 2u);
    EXPECT_TRUE(fs::exists(j.dir / "broken.prepared"));
    EXPECT_TRUE(fs::exists(j.dir / "broken.change"));
    fs::remove(j.dir / "broken.prepared");
    fs::remove(j.dir / "broken.change");
  }
  {
    // An app file that cannot be read (not missing): skipped silently, journal kept.
    fs::create_directories(file);
    vurn_test::put(prepared, journal);
    Capture cap;
    cn::recover_cut_short_changes({}, j.dir, j.clock);
    EXPECT_TRUE(fs::exists(prepared));
    EXPECT_EQ(cap.count(Level::Warn), 0u);
    fs::remove_all(file);
  }
  {
    // A record that cannot be written: "still to recover", journal kept.
    vurn_test::put(file, "a");
    // The app file holds "a", the side after, so the recovery wants to write the record. A folder
    // with something in it can neither be replaced by a file nor removed by a plain remove.
    fs::create_directories(record / "in-the-way");
    Capture cap;
    cn::recover_cut_short_changes({}, j.dir, j.clock);
    const auto warned = cap.at(Level::Warn, "a change cut short is still to recover");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("file"), vurn_core::display_path(file));
    EXPECT_NE(warned[0].field("error"), nullptr);
    EXPECT_TRUE(fs::exists(prepared));
    fs::remove_all(record);
  }
  {
    // The connect lock is not obtained: nothing is done or said.
    vurn_test::LockHolder other(j.dir / "connect.lock");
    ASSERT_TRUE(other.held());
    vurn_core::runtime::ManualClock clock;
    Capture cap;
    // The deadline is the clock's present time and nobody advances that clock, so a recovery that
    // slept for the lock would never wake. On a thread of its own, that shows as a failed wait
    // after 5 seconds.
    auto run = std::async(std::launch::async, [&] {
      cn::recover_cut_short_changes(cn::JobContext::until(clock.now(), clock), j.dir, j.clock);
    });
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fs::exists(prepared));
    EXPECT_TRUE(cap.records().empty());
  }
  // With the obstacles gone, the same journal settles at once, so none of the failures above has
  // damaged it.
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  EXPECT_FALSE(fs::exists(prepared));
}

TEST(Recovery, NamesThatOnlyLookLikePreparedFilesAreLeftAlone) {
  Journal j;
  // The name is the bare suffix with nothing before it, so it belongs to no record. Unlike
  // broken.prepared, it isn't reported as unreadable.
  vurn_test::put(j.dir / ".prepared", "not a journal");
  Capture cap;
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  EXPECT_TRUE(fs::exists(j.dir / ".prepared"));
  EXPECT_TRUE(cap.records().empty());
}

TEST(Recovery, TemporariesOfTheFolderGoAfter59WholeSecondsWhateverTheirProcess) {
  Journal j;
  vurn_core::runtime::ManualClock clock;
  // The file times are derived from the manual clock that the recovery is given, not from the
  // machine's time, so the ages in the table don't depend on how fast the test runs.
  const auto now = std::chrono::system_clock::to_time_t(clock.wall_now());
  struct Case {
    const char* name;
    long age;  // seconds before the clock's now
    bool stays;
  };
  // The limit lies between 59 and 60 seconds. Process 1 in the first two names is a running one on
  // Unix, yet the second file goes: inside this folder age decides. A time in the future gives a
  // negative age, and the file stays.
  const Case cases[] = {{"pending.json.1.1.tmp", 59, true},
                        {"codex-1.json.1.2.tmp", 60, false},
                        {"odd.tmp", 3600, false},
                        {"future.tmp", -30, true}};
  for (const auto& c : cases) {
    vurn_test::put(j.dir / c.name, "x");
    const timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (j.dir / c.name).c_str(), times, 0), 0);
  }
  cn::recover_cut_short_changes({}, j.dir, clock);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(j.dir / c.name), c.stays) << c.name;
}

TEST(Recovery, TemporariesOfDeadWritersBesideTheFilesTheJournalNamesGo) {
  Journal j;
  const fs::path file = j.home / "app.json";
  const fs::path record = cn::record_file_path(j.dir, "codex", file);
  vurn_test::put(file, "b");
  vurn_test::put(cn::prepared_file_path(record),
                 *cn::prepared_to_json({file.string(), "b", "a", std::nullopt, std::nullopt}));
  // The child exits at once and is waited for, so its number no longer belongs to a process.
  // Without the wait it would remain as a zombie, which still counts as existing.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead), me = std::to_string(::getpid());
  // A temporary's name is the app file's name, the writer's process number, a counter and ".tmp".
  // Beside app files the process decides and not the age, since all three are new here and only
  // the dead writer's goes.
  const fs::path gone = j.home / ("app.json." + d + ".3.tmp");
  const fs::path live = j.home / ("app.json." + me + ".4.tmp");
  const fs::path other_file = j.home / ("other.json." + d + ".5.tmp");
  for (const auto& p : {gone, live, other_file}) vurn_test::put(p, "x");
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(live)) << "a running writer's";
  EXPECT_TRUE(fs::exists(other_file)) << "beside a file the journal does not name";
}

TEST(Recovery, ASettledDeletionRemovesTheFoldersItsFirstChangeCreated) {
  Journal j;
  const fs::path created = j.home / ".config" / "opencode";
  const fs::path file = created / "deep" / "opencode.json";
  const fs::path record = cn::record_file_path(j.dir, "opencode", file);
  cn::Record r;
  r.tool = "opencode";
  r.path = file.string();
  r.written = "{}\n";
  r.prior = vurn_core::json::Value::object();
  // The record names the topmost folder that the first change made. The file lies one level
  // deeper, so the removal has to take "deep" and then "opencode", and stop before ".config".
  r.created_dir = created.string();
  const std::string rec = *cn::record_to_json(r);
  // An undo of the first connect, cut short after the file went and before its folders did.
  fs::create_directories(file.parent_path());
  // The app file is missing and the journal has no text after, so the deletion went through. No
  // record file is on disk either, so the folder to remove is known from the record text inside
  // the journal alone.
  vurn_test::put(cn::prepared_file_path(record),
                 *cn::prepared_to_json({file.string(), "{}\n", std::nullopt, rec, std::nullopt}));
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(fs::exists(j.home / ".config"));
  EXPECT_FALSE(fs::exists(record));
}

// ---- Recovery of change files ---------------------------------------------------------------------

TEST(Recovery, AChangeFileIsUndoneAndAFileChangedMeanwhileIsReportedInTheLeftList) {
  Journal j;
  j.change_both();  // dropped: a kill would leave the same on disk
  // The catalog now holds neither its text before (none) nor "{}\n", while the config still holds
  // what the change wrote. One recovery thus meets both outcomes.
  vurn_test::put(j.catalog, "the user's\n");
  Capture cap;
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  EXPECT_EQ(vurn_test::slurp(j.config), "user = 1\n");
  EXPECT_EQ(vurn_test::slurp(j.catalog), "the user's\n");
  // A file left because somebody changed it counts as dealt with, so the change file goes and the
  // next recovery doesn't warn again.
  EXPECT_FALSE(fs::exists(j.dir / "codex.change"));
  const auto warned = cap.at(Level::Warn, "a change to several files cut short was undone in part");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("left"),
            vurn_core::display_path(j.catalog) + " changed meanwhile, so it was left as it is");
  // After that undo the records are not held: a later single-file step on this thread ends clean.
  step(j.config_record, j.config, "again\n", record_text(j.config.string(), "again\n"));
  EXPECT_FALSE(fs::exists(cn::prepared_file_path(j.config_record)));
}

TEST(Recovery, AChangeFileThatCannotBeUndoneKeepsThePreparedFilesOfAllItsRecords) {
  Journal j;
  j.change_both();
  fs::remove(j.catalog);
  // The folder can't be read as a file, so this entry fails while the config's goes back. The
  // change is then half undone and must stay recoverable.
  fs::create_directories(j.catalog);
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  EXPECT_TRUE(fs::exists(j.dir / "codex.change"));
  EXPECT_TRUE(fs::exists(cn::prepared_file_path(j.catalog_record)));
  // The prepared file of the entry that was put back went with its undo; nothing settles the rest
  // while the change file stays.
  Capture cap;
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  // If the catalog's prepared file were settled alone while the change file stays, the record
  // could end on the side after although the change is being undone.
  EXPECT_EQ(cap.count(Level::Info, "a change cut short was finished or undone"), 0u);
  EXPECT_TRUE(fs::exists(cn::prepared_file_path(j.catalog_record)));
  // A missing catalog is exactly its state before the change, so the next recovery finds nothing
  // left to put back and can drop the change file and the last prepared file.
  fs::remove(j.catalog);
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  EXPECT_FALSE(fs::exists(j.dir / "codex.change"));
  EXPECT_EQ(entries(j.dir), (std::set<std::string>{"connect.lock"}));
}

TEST(Recovery, ASecondRunChangesNothingAndReportsTheUnreadableFilesAgain) {
  Journal j;
  vurn_test::put(j.dir / "codex-0.prepared", "damaged");
  {
    // The change goes out of scope without being finished or undone, and its files stay on disk.
    // The first recovery therefore has one change to undo besides the damaged file it must keep.
    auto change = cn::prepare_app_change({}, j.dir, "codex", "codex", {j.config});
    ASSERT_TRUE(change);
    step(j.config_record, j.config, "ours\n", record_text(j.config.string(), "ours\n"));
  }
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  const auto after_first = entries(j.dir);
  const auto config = vurn_test::slurp(j.config);
  Capture cap;
  cn::recover_cut_short_changes({}, j.dir, j.clock);
  EXPECT_EQ(entries(j.dir), after_first);
  EXPECT_EQ(vurn_test::slurp(j.config), config);
  // The single message is for codex-0.prepared. The change undone in the first run leaves nothing
  // to report, while an unreadable file is reported at each run for as long as it lies there.
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "a change cut short can't be read; it's kept");
}

}  // namespace
