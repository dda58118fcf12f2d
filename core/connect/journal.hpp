#pragma once

// The change journal across files, and the recovery of changes cut short.
//
// A change that writes several files is prepared first: its change file (`<name>.change`) holds
// every file's text and its record's text from before, and this thread holds the records, so
// that each single-file step inside it keeps its prepared file with the state before the whole
// change. Finishing removes the change file (the commit point) and then the prepared files;
// undoing puts every file and record back from them. A change file or prepared file left by a
// crash is finished or undone by recover_cut_short_changes, which runs before every change and
// once at start-up.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/files.hpp"
#include "core/connect/job.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/records.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

// An open multi-file change, of the job that prepared it. Dropped without finish or undo it only
// gives its holds back: its journal stays on disk for the recovery. (The holds here are the
// records' counts of files in a change, not holds of the connect lock.)
class PreparedChange {
 public:
  PreparedChange(const JobContext& job, std::filesystem::path change_file, std::vector<Before> entries, bool held);
  // A change just prepared: the stamps of its files as they were read, and the digests of their
  // texts that the journal took.
  PreparedChange(const JobContext& job, std::filesystem::path change_file, std::vector<Before> entries,
                 std::vector<std::optional<FileStamp>> stamps, TextDigests digests);
  PreparedChange(PreparedChange&& o) noexcept;
  PreparedChange& operator=(PreparedChange&&) = delete;
  PreparedChange(const PreparedChange&) = delete;
  PreparedChange& operator=(const PreparedChange&) = delete;
  ~PreparedChange();

  const std::filesystem::path& change_file() const { return change_file_; }
  const std::vector<Before>& entries() const { return entries_; }
  bool done() const { return done_; }
  // The journal's entry of `file` when the change read it and the file stands as it was read then
  // (the same file, size and times): its text is what a read now would give, and `digests` knows
  // the text's digest. None otherwise (then the file is to be read again).
  const Before* unchanged_entry(const std::filesystem::path& file) const;
  const TextDigests& digests() const { return digests_; }
  // The text of an entry unchanged_entry gave, lent whole to a step of the change: its bytes stay
  // where they are, and so does their digest in `digests`. The step gives it back (give_back_text)
  // before the change is finished or undone, which read the entry's text from here.
  std::optional<std::string> lend_text(const Before& entry);
  void give_back_text(const Before& entry, std::optional<std::string> text);

 private:
  friend void finish_prepared_change(PreparedChange& change);
  friend std::vector<std::string> undo_prepared_change(PreparedChange& change);
  void release_holds();

  JobContext job_;  // its hold of the connect lock covers the clean-up after finish or undo
  std::filesystem::path change_file_;
  std::vector<Before> entries_;
  // One a file, as prepare_app_change read it; none after a recovery's reading.
  std::vector<std::optional<FileStamp>> stamps_;
  TextDigests digests_;
  bool done_ = false;
  bool held_ = false;
};

// Journals the files one change will touch, before any is touched: reads each file and its
// record (missing: none; text that is not UTF-8 or any other failure ends it before anything is
// written), writes the change file (0600) and holds the records. A change file that a recovery
// kept is never written over: refused with category `config_unreadable`, naming it.
Result<PreparedChange, CoreError> prepare_app_change(const JobContext& job,
                                                     const std::filesystem::path& connect_dir,
                                                     std::string_view app, std::string_view name,
                                                     const std::vector<std::filesystem::path>& files);
// The folder a change named `name` gives the programs it runs as their home (`<name>-home` in the
// connect folder). It belongs to the change: its undo, and so a recovery of the change cut short,
// removes it with all the programs left in it.
std::filesystem::path change_home_folder(const std::filesystem::path& connect_dir, std::string_view name);
// The change went through: the change file goes first, then the prepared files of the records no
// longer held. Failures are ignored (the recovery settles what is left on the side after).
void finish_prepared_change(PreparedChange& change);
// The change failed: every file and record back as the journal holds them, and its home folder
// gone. Returns what could not
// be put back, and files that somebody changed meanwhile; the change file stays when something
// failed, for the next recovery.
std::vector<std::string> undo_prepared_change(PreparedChange& change);

// Finishes or undoes what an interrupted change left in the connect folder, under the caller's
// hold of the connect lock (`job` carries it): temporaries of the folder older than 59 s (by the
// clock's wall time), temporaries of dead writers beside the files the journal names, change
// files, then prepared files. Logs its outcome; never fails. Whether it found a change cut short.
// `told` gets one sentence for a person per change it settled or had to keep.
//
// A change that went through and points Claude Code at the Claude gateway's port is finished only
// while a listener of this account holds that port (asked of `holders`); else it is finished as
// put back, the app listed in paused.json to be ticked again once the agent serves.
bool recover_cut_short_changes_held(const ConnectLock& held, const JobContext& job,
                                    const std::filesystem::path& connect_dir, runtime::Clock& clock,
                                    std::vector<std::string>* told = nullptr,
                                    const facts::PortHoldersLookup& holders = facts::loopback_port_holders);
// The same under the job's hold, or under one it takes when the job carries none (nothing is done
// when that cannot be taken).
bool recover_cut_short_changes(const JobContext& job, const std::filesystem::path& connect_dir,
                               runtime::Clock& clock, std::vector<std::string>* told = nullptr,
                               const facts::PortHoldersLookup& holders = facts::loopback_port_holders);
// Whether the folder holds what a change cut short leaves (a change file or a prepared file).
bool has_cut_short_changes(const std::filesystem::path& connect_dir);

// How long the agent's start waits for connect.lock before it goes on without the recovery.
inline constexpr std::chrono::seconds kStartRecoveryLockWait{10};
// The recovery as the agent runs it while starting: another program may hold connect.lock for as
// long as it likes, so the wait is bounded (on `clock`) and the agent goes on starting; what was
// cut short is then settled before the next change.
bool recover_cut_short_changes_at_start(const std::filesystem::path& connect_dir, runtime::Clock& clock,
                                        std::vector<std::string>* told = nullptr,
                                        const facts::PortHoldersLookup& holders = facts::loopback_port_holders);
// What runs before the records are read by a command that makes no change itself (the list, the
// pages' rows, `disconnect --all`) and in every round of the agent's upkeep: the recovery with the
// start's bounded wait, only when the folder holds something cut short. Whether it settled one.
// Without it a command killed between writing an app's file and its record would leave the app
// pointed at the agent and listed nowhere until the next change or start.
bool settle_cut_short_changes(const std::filesystem::path& connect_dir, runtime::Clock& clock,
                              std::vector<std::string>* told = nullptr,
                              const facts::PortHoldersLookup& holders = facts::loopback_port_holders);

}  // namespace vurn_core::connect
