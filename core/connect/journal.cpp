#include "core/connect/journal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include "core/connect/app_text.hpp"
#include "core/connect/config_write.hpp"
#include "core/connect/files.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/paused_list.hpp"
#include "core/connect/ports.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/json/parse.hpp"
#include "core/status/ipc/messages.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::connect";
// Temporaries of the connect folder this old (whole seconds) belong to no running write.
constexpr std::chrono::seconds kStaleTemporary{60};

// A record text marked as found edited (`keys_only`); none when the text does not parse as a
// record.
std::optional<std::string> record_text_keys_only(const fs::path& connect_dir,
                                                 const std::optional<std::string>& record_text) {
  if (!record_text) return std::nullopt;
  auto r = parse_connect_file<Record>(*record_text, connect_dir);
  if (!r) return std::nullopt;
  r->keys_only = true;
  auto text = record_file_text(connect_dir, *r);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string shown(const std::string& file) { return display_path(fs::path(file)); }

// A refusal of what stands at the path names it already.
std::string failure_note(const std::string& file, const CoreError& e) {
  if (e.is(ErrorKind::AppChange)) return e.text();
  return shown(file) + ": " + e.text();
}

// A file an app or the journal names, read as UTF-8 text; none when missing.
Result<std::optional<std::string>, CoreError> read_text_file(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return fail(std::move(text).error());
  if (*text && !status::ipc::is_valid_utf8(**text)) {
    return fail(CoreError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                              display_path(path) + " isn't UTF-8 text"));
  }
  return text;
}

// Makes the record file hold `text`, or deletes it for none.
Result<void, CoreError> put_record(const fs::path& record, const std::optional<std::string>& text) {
  if (!text) return remove_file_if_exists(record);
  return write_connect_file(record, *text);
}

// The created_dir of whichever record text names one, the one before the change first.
std::optional<std::string> created_dir_of(const fs::path& connect_dir, const Prepared& p) {
  for (const auto* text : {&p.record_before, &p.record_after}) {
    if (!*text) continue;
    if (auto r = parse_connect_file<Record>(**text, connect_dir); r && r->created_dir) return r->created_dir;
  }
  return std::nullopt;
}

// Once a file has settled as absent, the folders its first change created go too, as an undo
// would have removed them.
void remove_folders_of_absent(const fs::path& connect_dir, const Prepared& p) {
  remove_created_folders(fs::path(p.file), created_dir_of(connect_dir, p));
}

bool has_extension(const fs::path& entry, std::string_view ext) {
  const fs::path name = entry.filename();
  const auto e = file_extension(name.native());
  return e && *e == ext;
}

std::vector<fs::path> entries_with(const fs::path& dir, std::string_view ext, bool& listed) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  listed = !ec;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (has_extension(it->path(), ext)) out.push_back(it->path());
  }
  return out;
}

void remove_stale_temporaries(const fs::path& dir, runtime::Clock& clock) {
  bool listed = false;
  const auto now = clock.wall_now();
  for (const auto& tmp : entries_with(dir, "tmp", listed)) {
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime >= kStaleTemporary) (void)remove_file_if_exists(tmp);
  }
}

// The app files that the journal files of the folder name.
std::set<std::string> files_the_journal_names(const fs::path& dir) {
  std::set<std::string> files;
  bool listed = false;
  for (const auto& change : entries_with(dir, "change", listed)) {
    if (auto s = read_connect_record<ChangeJournal>(change)) {
      for (const auto& b : s->before) files.insert(b.file);
    }
  }
  for (const auto& prepared : entries_with(dir, "prepared", listed)) {
    if (auto p = read_connect_record<Prepared>(prepared)) files.insert(p->file);
  }
  return files;
}

void tell(std::vector<std::string>* told, std::string sentence) {
  if (told) told->push_back(std::move(sentence));
}

// The loopback port Claude Code's settings text points it at (ANTHROPIC_BASE_URL at 127.0.0.1,
// the Claude gateway's in a text the agent wrote); none for any other text.
std::optional<std::uint16_t> claude_code_port(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  const auto base = string_at(*doc, {"env", "ANTHROPIC_BASE_URL"});
  return base ? loopback_url_port(*base) : std::nullopt;
}

// A change that went through and points Claude Code at the Claude gateway's port while nothing of
// this account holds that port (no agent runs, or its gateway is down) is finished as put back: a
// port nobody holds is one another account can take, and Claude Code's requests would go to it. The app is
// listed first to be ticked again once the agent serves, so that a stop in between forgets
// nothing. Whether the change was one of these (then it is settled here, or kept when that fails).
bool put_back_from_unheld_gateway(const fs::path& prepared_path, const Prepared& p,
                                  const facts::PortHoldersLookup& holders, std::vector<std::string>* told) {
  const fs::path connect_dir = prepared_path.parent_path();
  if (!p.record_after) return false;
  const auto record = parse_connect_file<Record>(*p.record_after, connect_dir);
  if (!record || record->tool != "claude") return false;
  const auto port = claude_code_port(p.after);
  // An app pointed at the gateway before the change stays as it was (the change only rewrote it).
  if (!port || claude_code_port(p.before) == port || !gateway_port_not_held(*port, holders)) return false;
  Paused entry;
  entry.tool = record->tool;
  if (const auto doc = json::parse(*p.after)) entry.model = string_at(*doc, {"env", "ANTHROPIC_DEFAULT_MODEL"});
  entry.context = record->context;
  entry.files.push_back(PausedFile{p.file, std::string("code")});
  const fs::path file(p.file);
  Result<void, CoreError> back = list_paused_app(connect_dir, entry);
  if (back) {
    back = p.before ? write_app_config_file(file, *p.before, Expect::nothing())
                    : remove_app_config_file(file, created_dir_of(connect_dir, p));
  }
  if (back) back = put_record(fs::path(prepared_path).replace_extension("json"), p.record_before);
  if (!back) {
    LOG_WARN(kTarget, "a change cut short is still to recover", {"file", shown(p.file)}, {"error", back.error()});
    tell(told, "A change to " + shown(p.file) +
                   " that was cut short is still to put right: " + back.error().text() + ".");
    return true;
  }
  (void)remove_file_if_exists(prepared_path);
  const std::string port_text = std::to_string(*port);
  LOG_INFO(kTarget, "a change cut short was put back: nothing of this account listens on the port it names",
           {"file", shown(p.file)}, {"port", port_text});
  tell(told, "Vurn put back a change to " + shown(p.file) +
                 " that was cut short, as nothing of Vurn listens on the Claude gateway's port " + port_text +
                 " now; Claude Code is pointed at Vurn again once it serves.");
  return true;
}

// Brings one prepared file's record in line with its app file (never writes the app file), but
// puts back a change that points an app at a gateway port nothing of this account holds.
void recover_prepared(const fs::path& prepared_path, const facts::PortHoldersLookup& holders,
                      std::vector<std::string>* told) {
  const fs::path record = fs::path(prepared_path).replace_extension("json");
  const auto p = read_connect_record<Prepared>(prepared_path);
  if (!p) {
    LOG_WARN(kTarget, "a change cut short can't be read; it's kept", {"file", prepared_path});
    tell(told, "A change to an app's settings that was cut short can't be read, so Vurn keeps it in " +
                   display_path(prepared_path) + ".");
    return;
  }
  auto current = read_file_if_exists(fs::path(p->file));
  if (!current) return;
  if (*current == p->after && put_back_from_unheld_gateway(prepared_path, *p, holders, told)) return;
  std::optional<std::string> record_text;
  std::string sentence;
  if (*current == p->after) {
    record_text = p->record_after;
    sentence = "Vurn finished a change to " + shown(p->file) + " that was cut short.";
  } else if (*current == p->before) {
    record_text = p->record_before;
    sentence = "Vurn undid a change to " + shown(p->file) + " that was cut short.";
  } else {
    record_text =
        record_text_keys_only(prepared_path.parent_path(), p->record_after ? p->record_after : p->record_before);
    sentence = shown(p->file) + " changed after a change to it was cut short, so Vurn left it as it is.";
  }
  if (auto put = put_record(record, record_text); !put) {
    LOG_WARN(kTarget, "a change cut short is still to recover", {"file", shown(p->file)}, {"error", put.error()});
    tell(told, "A change to " + shown(p->file) +
                   " that was cut short is still to put right: " + put.error().text() + ".");
    return;
  }
  if (!*current) remove_folders_of_absent(prepared_path.parent_path(), *p);
  (void)remove_file_if_exists(prepared_path);
  LOG_INFO(kTarget, "a change cut short was finished or undone", {"file", shown(p->file)});
  tell(told, std::move(sentence));
}

// The kept texts that no file of the folder names any more go, under the job's hold of the connect
// lock; a change prepared outside a job that holds it takes a hold for them, when there are any.
void remove_texts_no_file_names(const JobContext& job, const fs::path& connect_dir) {
  if (!job.lock && !holds_kept_texts(connect_dir)) return;
  (void)under_connect_lock(job, connect_dir, [&](const JobContext& held) -> Result<void, CoreError> {
    remove_unnamed_texts(*held.lock, connect_dir);
    return {};
  });
}

// The recovery under the job's hold of the connect lock, or under one taken for it when the job
// carries none; the lock's failure when that cannot be taken.
Result<bool, CoreError> recover_under_lock(const JobContext& job, const fs::path& connect_dir,
                                           runtime::Clock& clock, std::vector<std::string>* told,
                                           const facts::PortHoldersLookup& holders) {
  return under_connect_lock(job, connect_dir, [&](const JobContext& held) -> Result<bool, CoreError> {
    return recover_cut_short_changes_held(*held.lock, held, connect_dir, clock, told, holders);
  });
}

}  // namespace

// ---- PreparedChange -----------------------------------------------------------------------------

PreparedChange::PreparedChange(const JobContext& job, fs::path change_file, std::vector<Before> entries, bool held)
    : job_(job), change_file_(std::move(change_file)), entries_(std::move(entries)), held_(held) {}

PreparedChange::PreparedChange(const JobContext& job, fs::path change_file, std::vector<Before> entries,
                               std::vector<std::optional<FileStamp>> stamps, TextDigests digests)
    : job_(job),
      change_file_(std::move(change_file)),
      entries_(std::move(entries)),
      stamps_(std::move(stamps)),
      digests_(std::move(digests)),
      held_(true) {}

PreparedChange::PreparedChange(PreparedChange&& o) noexcept
    : job_(o.job_),
      change_file_(std::move(o.change_file_)),
      entries_(std::move(o.entries_)),
      stamps_(std::move(o.stamps_)),
      digests_(std::move(o.digests_)),
      done_(o.done_),
      held_(o.held_) {
  o.done_ = true;
  o.held_ = false;
}

PreparedChange::~PreparedChange() {
  if (!done_) release_holds();
}

const Before* PreparedChange::unchanged_entry(const fs::path& file) const {
  if (done_) return nullptr;
  for (std::size_t i = 0; i < entries_.size() && i < stamps_.size(); ++i) {
    if (entries_[i].file != file.native()) continue;
    const auto now = file_stamp(file);
    // Either look failing, or a file there at one look and not at the other, is no match.
    if (!stamps_[i] || !now || *now != *stamps_[i]) return nullptr;
    if ((now->inode == 0) != !entries_[i].text) return nullptr;
    return &entries_[i];
  }
  return nullptr;
}

std::optional<std::string> PreparedChange::lend_text(const Before& entry) {
  return std::move(entries_.at(static_cast<std::size_t>(&entry - entries_.data())).text);
}

void PreparedChange::give_back_text(const Before& entry, std::optional<std::string> text) {
  entries_.at(static_cast<std::size_t>(&entry - entries_.data())).text = std::move(text);
}

void PreparedChange::release_holds() {
  if (!held_) return;
  held_ = false;
  for (const auto& e : entries_) count_file_in_change(fs::path(e.record), -1);
}

Result<PreparedChange, CoreError> prepare_app_change(const JobContext& job, const fs::path& connect_dir,
                                                     std::string_view app, std::string_view name,
                                                     const std::vector<fs::path>& files) {
  const fs::path change_file = change_file_path(connect_dir, name);
  struct stat st {};
  if (::lstat(change_file.c_str(), &st) == 0) {
    return fail(CoreError::app_change(
        "config_unreadable", "a change to several files that was cut short is kept in " +
                                 display_path(change_file) +
                                 " until it can be put right, so Vurn leaves the app's files as they are"));
  }
  ChangeJournal journal;
  std::vector<std::optional<FileStamp>> stamps;
  for (const auto& file : files) {
    const fs::path record = record_file_path(connect_dir, app, file);
    // Looked at before the read: a file changed during it stands otherwise at the next look.
    stamps.push_back(file_stamp(file));
    auto text = read_text_file(file);
    if (!text) return fail(std::move(text).error());
    auto record_text = read_text_file(record);
    if (!record_text) return fail(std::move(record_text).error());
    std::optional<std::string> made;
    if (!*text)
      if (auto folder = outermost_missing_folder(file)) made = folder->string();
    journal.before.push_back(
        Before{file.string(), std::move(*text), record.string(), std::move(*record_text), std::move(made)});
  }
  TextDigests digests;
  auto json_text = change_journal_file_text(connect_dir, journal, &digests);
  if (!json_text) return fail(std::move(json_text).error());
  if (auto written = write_connect_file(change_file, *json_text); !written)
    return fail(std::move(written).error());
  for (const auto& b : journal.before) count_file_in_change(fs::path(b.record), 1);
  // The texts move on with their bytes where they were, so that their digests still name them.
  return PreparedChange(job, change_file, std::move(journal.before), std::move(stamps), std::move(digests));
}

fs::path change_home_folder(const fs::path& connect_dir, std::string_view name) {
  return connect_dir / (std::string(name) + "-home");
}

void finish_prepared_change(PreparedChange& change) {
  if (change.done_) return;
  change.done_ = true;
  // The commit point: without the change file, what is left of the journal is settled on the
  // side after the change.
  (void)remove_file_if_exists(change.change_file_);
  flush_parent_folder(change.change_file_);
  const bool held = change.held_;
  change.held_ = false;
  for (const auto& e : change.entries_) {
    const fs::path record(e.record);
    const std::uint64_t left = held ? count_file_in_change(record, -1) : (is_file_in_change(record) ? 1 : 0);
    if (left == 0) (void)remove_file_if_exists(prepared_file_path(record));
  }
  remove_texts_no_file_names(change.job_, change.change_file_.parent_path());
}

std::vector<std::string> undo_prepared_change(PreparedChange& change) {
  std::vector<std::string> left;
  if (change.done_) return left;
  change.done_ = true;
  change.held_ = false;
  // What the change's programs left in their home goes with the change, whatever else is kept.
  std::error_code home_ec;
  fs::remove_all(change_home_folder(change.change_file_.parent_path(), change.change_file_.stem().string()),
                 home_ec);
  bool failed = false;
  for (const auto& e : change.entries_) {
    const fs::path record(e.record);
    count_file_in_change(record, -1);
    sweep_app_file_temporaries(fs::path(e.file));
    auto current = read_file_if_exists(fs::path(e.file));
    if (!current) {
      left.push_back(failure_note(e.file, current.error()));
      failed = true;
      continue;
    }
    const auto prepared = read_prepared_file(record);
    if (!prepared) {
      // The change never reached this file: only its record may need putting back.
      if (*current != e.text) continue;
      auto now = read_file_if_exists(record);
      Result<void, CoreError> put;
      if (e.record_text) {
        if (!now || *now != e.record_text) put = write_connect_file(record, *e.record_text);
      } else if (now && *now) {
        put = remove_file_if_exists(record);
      }
      if (!put) {
        left.push_back("Vurn's record of " + failure_note(e.file, put.error()));
        failed = true;
      }
      continue;
    }
    if (*current == prepared->after) {
      Result<void, CoreError> back =
          prepared->before
              ? write_app_config_file(fs::path(e.file), *prepared->before, Expect::nothing())
              : remove_app_config_file(fs::path(e.file), created_dir_of(record.parent_path(), *prepared));
      if (back) back = put_record(record, prepared->record_before);
      if (!back) {
        left.push_back(failure_note(e.file, back.error()));
        failed = true;
        continue;
      }
      (void)remove_file_if_exists(prepared_file_path(record));
      continue;
    }
    if (*current == prepared->before) {
      // Back already (an earlier undo got this far, or the write was cut before its rename): only
      // the record, and folders the write made for a file still absent, may be behind.
      if (!*current) remove_folders_of_absent(record.parent_path(), *prepared);
      if (auto put = put_record(record, prepared->record_before); !put) {
        left.push_back(failure_note(e.file, put.error()));
        failed = true;
        continue;
      }
      (void)remove_file_if_exists(prepared_file_path(record));
      continue;
    }
    left.push_back(shown(e.file) + " changed meanwhile, so it was left as it is");
    const auto marked = record_text_keys_only(
        record.parent_path(), prepared->record_after ? prepared->record_after : prepared->record_before);
    if (put_record(record, marked)) (void)remove_file_if_exists(prepared_file_path(record));
  }
  // The folders the change was to create go once every file in them is absent again, whichever
  // file's write made them.
  for (const auto& e : change.entries_) {
    if (!e.created_dir) continue;
    const fs::path file(e.file);
    if (auto now = read_file_if_exists(file); now && !*now) remove_created_folders(file, e.created_dir);
  }
  if (!failed) {
    (void)remove_file_if_exists(change.change_file_);
    flush_parent_folder(change.change_file_);
  }
  remove_texts_no_file_names(change.job_, change.change_file_.parent_path());
  return left;
}

// ---- Recovery -----------------------------------------------------------------------------------

bool has_cut_short_changes(const fs::path& connect_dir) {
  bool listed = false;
  return !entries_with(connect_dir, "change", listed).empty() ||
         !entries_with(connect_dir, "prepared", listed).empty();
}

bool recover_cut_short_changes_held(const ConnectLock& held, const JobContext& job, const fs::path& connect_dir,
                                    runtime::Clock& clock, std::vector<std::string>* told,
                                    const facts::PortHoldersLookup& holders) {
  bool found = false;
  remove_stale_temporaries(connect_dir, clock);
  for (const auto& file : files_the_journal_names(connect_dir)) sweep_app_file_temporaries(fs::path(file));

  std::set<fs::path> kept;
  bool listed = false;
  for (const auto& change_file : entries_with(connect_dir, "change", listed)) {
    auto journal = read_connect_record<ChangeJournal>(change_file);
    if (!journal) {
      LOG_WARN(kTarget, "a change cut short can't be read; it's kept", {"file", change_file});
      tell(told, "A change to several files that was cut short can't be read, so Vurn keeps it in " +
                     display_path(change_file) + ".");
      continue;
    }
    found = true;
    std::vector<fs::path> records;
    for (const auto& b : journal->before) records.emplace_back(b.record);
    PreparedChange open(job, change_file, std::move(journal->before), false);
    const auto left = undo_prepared_change(open);
    struct stat st {};
    if (::lstat(change_file.c_str(), &st) == 0) kept.insert(records.begin(), records.end());
    if (left.empty()) {
      LOG_INFO(kTarget, "a change to several files cut short was undone");
      tell(told, "Vurn undid a change to several files that was cut short.");
    } else {
      std::string joined;
      for (const auto& l : left) {
        if (!joined.empty()) joined += "; ";
        joined += l;
      }
      LOG_WARN(kTarget, "a change to several files cut short was undone in part", {"left", joined});
      tell(told, "Vurn undid a change to several files that was cut short, but not all of it: " + joined + ".");
    }
  }

  const auto prepared_files = entries_with(connect_dir, "prepared", listed);
  if (!listed) return found;
  for (const auto& prepared : prepared_files) {
    const fs::path record = fs::path(prepared).replace_extension("json");
    if (kept.count(record) || is_file_in_change(record)) continue;
    found = true;
    recover_prepared(prepared, holders, told);
  }
  // Texts written for a change that was cut short before a file named them.
  remove_unnamed_texts(held, connect_dir);
  return found;
}

bool recover_cut_short_changes(const JobContext& job, const fs::path& connect_dir, runtime::Clock& clock,
                               std::vector<std::string>* told, const facts::PortHoldersLookup& holders) {
  auto found = recover_under_lock(job, connect_dir, clock, told, holders);
  return found && *found;
}

bool recover_cut_short_changes_at_start(const fs::path& connect_dir, runtime::Clock& clock,
                                        std::vector<std::string>* told, const facts::PortHoldersLookup& holders) {
  const JobContext job = JobContext::until(clock.now() + kStartRecoveryLockWait, clock);
  auto found = recover_under_lock(job, connect_dir, clock, told, holders);
  if (!found) {
    LOG_WARN(kTarget, "app changes cut short not looked at now; they are settled before the next change",
             {"error", found.error().text()});
    tell(told,
         "A change to an app's settings was cut short, and another program is changing them now; Vurn "
         "settles it before the next change.");
    return false;
  }
  return *found;
}

bool settle_cut_short_changes(const fs::path& connect_dir, runtime::Clock& clock, std::vector<std::string>* told,
                              const facts::PortHoldersLookup& holders) {
  return has_cut_short_changes(connect_dir) &&
         recover_cut_short_changes_at_start(connect_dir, clock, told, holders);
}

}  // namespace vurn_core::connect
