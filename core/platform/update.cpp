/*
 * Replaces the installed program with a newer release and brings the old one back if the new one
 * keeps failing to start. stage_update asks for the latest version, downloads and checks the
 * package, then leaves a tried binary under the staged name and a pending record in the state
 * folder. promote_staged_binary moves that binary into place and keeps the old one as the previous
 * binary. From then on the record file and the presence of the previous binary are the shared
 * state: run_update_boot_guard counts starts in the record, and confirm_update_healthy deletes
 * both. If no confirmation comes, restore_previous_binary swaps the programs back and the record
 * is marked rolled back, which keeps that version from being staged again.
 */
#include "core/platform/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/foundation/archive_library.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/update.hpp"
#include "core/http/client.hpp"
#include "core/http/download.hpp"
#include "core/json/fields.hpp"
#include "core/json/json.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/service.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/state/damaged.hpp"
#include "core/state/files.hpp"

namespace vurn_core::platform::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::update";
constexpr const char* kStagingTarget = "vurn_core::daemon::reconciler";
// Passed to the request itself and also set around the whole fetch in stage_update, so a body that
// trickles in slowly is bounded as well.
constexpr std::chrono::seconds kChecksumsLimit{60};
constexpr std::size_t kChecksumsBodyLimit = 1024 * 1024;
// Redirects a release store may send a download through (each to https:// or this computer); the
// checksum still decides what is taken.
constexpr int kReleaseRedirects = 5;
// Serves both as libarchive's read block size and as the size of the copy buffer on the stack in
// extract_update_archive.
constexpr std::size_t kArchiveReadBuffer = 32 * 1024;

const json::Variants<UpdatePhase>& phases() {
  static const json::Variants<UpdatePhase> kPhases{{"pending", UpdatePhase::Pending},
                                                   {"rolled_back", UpdatePhase::RolledBack}};
  return kPhases;
}

// One field list drives both render_update_record and parse_update_record, so a field added here
// is written and required on reading at the same time. As every field is required, a record
// already on disk without the new one would no longer parse and would be set aside as damaged.
constexpr auto kRecordFields = [](auto& f, auto& rec) {
  f.required("from", rec.from);
  f.required("to", rec.to);
  f.required("phase", rec.phase, phases());
  f.required("attempts", rec.attempts);
};

Result<UpdateRecord, json::Error> read_record(const json::Value& v) {
  return json::read_fields<UpdateRecord>(v, "struct UpdateRecord", kRecordFields, json::Form::ObjectOnly);
}

// The result is dropped because the file is often not there. The call can still overwrite errno,
// so an error to be reported has to be captured before it.
void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// Must run directly after the failing call, before anything else can change errno.
CoreError errno_error() { return CoreError::io_errno(errno); }

// A file system that cannot link (another file system, FAT, a refused hard link) gets a copy
// instead.
bool link_refused(int err) { return err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == EMLINK; }

// `to` becomes a second name of `from` (or, where links are refused, a flushed copy with its mode).
Result<void, CoreError> link_or_copy(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  const int err = errno;
  if (!link_refused(err)) return fail(CoreError::io_errno(err));
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail(errno_error());
  auto bytes = state::files::read_all(from);
  if (!bytes) return fail(std::move(bytes).error());
  // The copy takes over the permission bits of the source, without which the kept program could
  // lose its executable bit and not start after a roll-back.
  WriteConditions conditions;
  conditions.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  auto copied = write_file_atomic_with_mode(to, *bytes, false, true, conditions);
  if (!copied) return fail(to_core_error(copied.error()));
  return {};
}

// A rename or a new link survives a power loss only once the folder that holds the name has been
// flushed, so both folders touched by a swap are flushed after it.
Result<void, CoreError> flush_folders(const fs::path& a, const fs::path& b) {
  for (const auto& folder : {a, b}) {
    if (auto flushed = flush_folder(folder); !flushed) return fail(flushed.error());
  }
  return {};
}

// Wider than what usable_version accepts: the underscore counts here too, so that "2.6.0_beta" is
// not read as 2.6.0.
bool is_version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+' || c == '_';
}

// `version` stands in `text` as a word of its own: not inside a longer version (12.6.0, 2.6.0-rc.1)
// and not followed by more of one; a "v" in front and a full stop that ends a sentence are fine.
bool names_version(std::string_view text, std::string_view version) {
  // An empty needle is found in every text, which would let any output pass the check.
  if (version.empty()) return false;
  // A rejected hit does not end the search: for 2.6.0 in "12.6.0 2.6.0" the first hit fails
  // because a 1 stands before it, and the second is accepted.
  for (auto at = text.find(version); at != std::string_view::npos; at = text.find(version, at + 1)) {
    std::size_t before = at;
    if (before > 0 && text[before - 1] == 'v') --before;
    const bool starts = before == 0 || !is_version_char(text[before - 1]);
    std::size_t after = at + version.size();
    if (after < text.size() && text[after] == '.' && (after + 1 == text.size() || !is_version_char(text[after + 1]))) {
      ++after;
    }
    const bool ends = after == text.size() || !is_version_char(text[after]);
    if (starts && ends) return true;
  }
  return false;
}

// The returned views point into `line`, so its text has to outlive them. A newline is not treated
// as space, since find_release_checksum has already cut the text into lines.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// checksums.txt of one release, read whole within its limits.
boost::asio::awaitable<Result<std::string, CoreError>> fetch_checksums(http::Client& client, std::string url,
                                                                       runtime::Clock& clock) {
  // `url` is taken by value and so lives in the coroutine, but `client` and `clock` are references
  // that must stay valid until it finishes.
  auto sent = co_await http::download::get_following(client, url, kReleaseRedirects, clock, kChecksumsLimit);
  if (!sent) co_return fail(std::move(sent).error());
  http::ClientResponse response = std::move(*sent);
  if (response.status() >= 400 && response.status() <= 599) {
    co_return fail(http::download::status_error(response.status(), url));
  }
  auto body = co_await response.read_all(kChecksumsBodyLimit);
  if (!body) co_return fail(http::download::http_error(body.error()));
  co_return std::move(*body);
}

}  // namespace

// ---- the update record ---------------------------------------------------------------------------

std::string render_update_record(const UpdateRecord& record) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  json::write_fields(w, record, kRecordFields);
  return out;
}

// Parsing has no side effects; moving a damaged file out of the way is left to load_update_record.
Result<UpdateRecord, json::Error> parse_update_record(std::string_view text) {
  return json::read_document(text, read_record);
}

fs::path update_record_path(const fs::path& root) { return state_dir(root) / "update.json"; }
// Promotion and roll-back rename between this path and the installed program's, and rename works
// only within one file system.
fs::path staged_binary_path(const fs::path& root) { return root / fmt::format("{}-staged{}", kProgramName, ""); }

// A missing, unreadable or damaged record all come back as nullopt, so callers treat each of them
// as no update under way. Only the damaged one is also set aside.
std::optional<UpdateRecord> load_update_record(const fs::path& root) {
  auto bytes = state::files::read_all(update_record_path(root));
  if (!bytes) return std::nullopt;
  auto record = parse_update_record(*bytes);
  if (!record) {
    state::files::set_aside_damaged(update_record_path(root), record.error().text(), kTarget);
    return std::nullopt;
  }
  return std::move(*record);
}

Result<void, CoreError> write_update_record_file(const fs::path& path, const UpdateRecord& record) {
  if (auto w = write_file_atomic(path, render_update_record(record), false); !w) return fail(w.error());
  return {};
}

Result<void, CoreError> save_update_record(const fs::path& root, const UpdateRecord& record) {
  return write_update_record_file(update_record_path(root), record);
}

// ---- boot guard, promotion, roll-back, confirmation ----------------------------------------------

namespace {

// The failing program's start that rolls back: the fourth without a confirmation in between.
constexpr std::uint32_t kRollBackAtAttempt = 4;

// The previous program goes back first and the record says so after: a stop in between leaves the
// old program installed beside a pending record whose starts were counted, which that program's
// own guard then marks. A restore that failed is marked too, so that the next start of the failing
// program (with the previous one still in its folder) tries it again.
Result<void, CoreError> roll_back(const fs::path& root, UpdateRecord record, const ExecInstalled& exec) {
  LOG_WARN(kTarget, "update kept failing to boot; rolling back", {"to", record.to}, {"attempts", record.attempts});
  auto restored = restore_previous_binary(root);
  record.phase = UpdatePhase::RolledBack;
  auto saved = save_update_record(root, record);
  // A failed restore ends here, before any exec: the previous program never reached the installed
  // name, so starting that name would only run the failing one again.
  if (!restored) return restored;
  if (!saved) LOG_WARN(kTarget, "update record not marked after the roll-back", {"error", saved.error()});
  // A successful exec replaces this process and does not return, so whatever comes back is already
  // the error. The caller's `exec`, when set, stands in for the service's own.
  return fail(exec ? exec(root) : service::exec_installed_program(root));
}

}  // namespace

// Run by a starting program before confirm_update_healthy can be reached. Staging writes attempts
// 0; the first three starts of the new version save 1, 2 and 3, and the fourth reaches 4 and rolls
// back. An error returned after a restore means the old program is installed but could not be
// started from here.
Result<void, CoreError> run_update_boot_guard(const fs::path& root, std::string_view running_version,
                                              const ExecInstalled& exec) {
  auto record = load_update_record(root);
  if (!record) return {};
  std::error_code ec;
  // restore_previous_binary uses up the previous binary by renaming it, so its presence tells an
  // unfinished roll-back from a finished one. An error while looking counts as absent.
  const bool previous_exists = fs::exists(previous_binary_path(root), ec);
  if (record->phase == UpdatePhase::RolledBack) {
    // Marked but not restored (a stop in between, or a restore that failed): finish it.
    if (record->to == running_version && previous_exists) return roll_back(root, std::move(*record), exec);
    // Either the old program is running or there is nothing left to restore. The record stays,
    // because stage_update reads it to refuse the same version later.
    return {};
  }
  if (record->to != running_version) {
    if (record->attempts > 0 && record->from == running_version) {
      // The update's starts were counted and the program it replaced runs again: its roll-back was
      // stopped after the programs moved and before the record was marked.
      record->phase = UpdatePhase::RolledBack;
      return save_update_record(root, *record);
    }
    // The staged update is not what runs: it was never committed. Clear it.
    remove_quietly(update_record_path(root));
    // The staged binary goes along with its record, otherwise it would lie there with nothing to
    // say which version it is.
    remove_quietly(staged_binary_path(root));
    remove_quietly(state_dir(root) / "update.pkg");
    return {};
  }
  // Stops at the maximum, as wrapping round to 0 would start the count afresh and put off the
  // roll-back.
  if (record->attempts < UINT32_MAX) ++record->attempts;
  // The count is saved before the rest of the start goes on, so a crash right afterwards still
  // counts. With no previous binary the starts are counted on past 4, but there is nothing to go
  // back to.
  if (record->attempts < kRollBackAtAttempt || !previous_exists) return save_update_record(root, *record);
  return roll_back(root, std::move(*record), exec);
}

// Works for a process whose version is not the one being installed, and it does not wait for a
// fourth start: the caller decides that the program has failed. True means the programs were
// swapped and the record marked; false means nothing was changed. Starting the restored program is
// left to the caller.
Result<bool, CoreError> roll_back_after_failed_starts(const fs::path& root, std::string_view running_version) {
  auto record = load_update_record(root);
  if (!record || record->phase != UpdatePhase::Pending || record->to == running_version) return false;
  std::error_code ec;
  if (!fs::exists(previous_binary_path(root), ec)) return false;
  // The failed start is counted before anything moves, as the failing program's own guard would
  // have: a stop after the restore is then told from a staging that was never committed.
  if (record->attempts < UINT32_MAX) ++record->attempts;
  if (auto saved = save_update_record(root, *record); !saved) return fail(std::move(saved).error());
  LOG_WARN(kTarget, "update kept failing to start; rolling back", {"to", record->to}, {"attempts", record->attempts});
  if (auto restored = restore_previous_binary(root); !restored) return fail(std::move(restored).error());
  record->phase = UpdatePhase::RolledBack;
  if (auto saved = save_update_record(root, *record); !saved) return fail(std::move(saved).error());
  return true;
}

// After a roll-back the staged name holds the program that failed, and that file is kept. Beside a
// pending record, or none, it is removed, so a call between stage_update and promote_staged_binary
// would throw away the freshly staged program.
void sweep_stale_staging(const fs::path& root) {
  auto record = load_update_record(root);
  const bool keep_staged = record && record->phase == UpdatePhase::RolledBack;
  const std::string staged_name = staged_binary_path(root).filename().string();
  const std::string package_prefix = fmt::format("{}-", kPackageStem);
  auto sweep = [&](const fs::path& folder, auto stale) {
    std::error_code ec;
    // A folder that cannot be opened or read further just ends its sweep; nothing is reported to
    // the caller.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!stale(name) || it->is_directory(ec)) continue;
      if (::unlink(it->path().c_str()) == 0) LOG_INFO(kTarget, "left-over update file removed", {"path", it->path()});
    }
  };
  sweep(root, [&](const std::string& name) {
    // Matching by prefix also catches files whose names merely begin with the staged name. Those
    // go even when the staged file itself is kept.
    return name.starts_with(staged_name) && !(keep_staged && name == staged_name);
  });
  sweep(state_dir(root), [&](const std::string& name) { return name.starts_with(package_prefix); });
}

namespace {

// The program now in place is the installed one: its record follows (a failure only logged: the
// program runs all the same, and the record is written again by the next install).
void note_installed_program(const fs::path& root) {
  if (auto recorded = data_folder::record_installed_program(root); !recorded) {
    LOG_WARN(kTarget, "installed program not recorded", {"error", recorded.error()});
  }
}

}  // namespace

// Expects a staged binary that stage_update has already verified. The installed name exists
// throughout: the old program first gets a second name, then the rename replaces the installed one
// in a single step.
Result<void, CoreError> promote_staged_binary(const fs::path& root) {
  const fs::path installed = root_binary_path(root);
  const fs::path staged = staged_binary_path(root);
  const fs::path previous = previous_binary_path(root);
  std::error_code ec;
  fs::create_directories(previous.parent_path(), ec);
  if (ec) return fail(CoreError::io(ec));
  // A previous binary left from an earlier update would make the link below fail with EEXIST.
  remove_quietly(previous);
  // The staged program is whole on disk and executable before it takes the installed one's name.
  if (::chmod(staged.c_str(), 0755) != 0) return fail(errno_error());
  if (auto flushed = flush_file(staged); !flushed) return fail(flushed.error());
  if (auto linked = link_or_copy(installed, previous); !linked) return linked;
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    // Captured before the clean-up, whose unlink may change errno. The installed program has not
    // been touched at this point, so the extra name is simply dropped again.
    const CoreError failure = errno_error();
    remove_quietly(previous);
    return fail(failure);
  }
  note_installed_program(root);
  return flush_folders(root, previous.parent_path());
}

// The mirror of promotion: the failing program is kept under the staged name and the previous one
// is renamed over the installed name. After success no previous binary is left, so a second call
// fails at the rename and leaves the installed program as it is.
Result<void, CoreError> restore_previous_binary(const fs::path& root) {
  const fs::path installed = root_binary_path(root);
  const fs::path staged = staged_binary_path(root);
  const fs::path previous = previous_binary_path(root);
  remove_quietly(staged);
  if (auto linked = link_or_copy(installed, staged); !linked) return linked;
  if (::rename(previous.c_str(), installed.c_str()) != 0) {
    const CoreError failure = errno_error();
    remove_quietly(staged);
    return fail(failure);
  }
  note_installed_program(root);
  return flush_folders(root, previous.parent_path());
}

// A missing file is an error here, unlike in remove_quietly.
Result<void, CoreError> remove_previous_binary(const fs::path& root) {
  if (::unlink(previous_binary_path(root).c_str()) != 0) return fail(errno_error());
  return {};
}

Result<void, CoreError> confirm_update_healthy(const fs::path& root, std::string_view running_version) {
  auto record = load_update_record(root);
  if (!record || record->phase != UpdatePhase::Pending || record->to != running_version) return {};
  LOG_INFO(kTarget, "update confirmed healthy", {"from", record->from}, {"to", record->to});
  // The record goes before the previous binary. A stop in between leaves only a spare file that
  // the next promotion removes, and without a record the boot guard does nothing.
  remove_quietly(update_record_path(root));
  return remove_previous_binary(root);
}

// ---- the update check ----------------------------------------------------------------------------

ReleaseSources release_sources(const facts::Settings& settings) {
  return ReleaseSources{settings.release_base, settings.version_check_url};
}

boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> fetch_latest_version(
    control::ControlApi& client, std::optional<std::string> check_url, std::string running_version) {
  auto latest = co_await client.latest_version(std::move(check_url));
  if (!latest) co_return fail(std::move(latest).error());
  // An empty optional means there is nothing to stage, which is a normal result and not a failure.
  if (!vurn_core::update::compare_versions(latest->latest_version, running_version)) {
    co_return std::optional<std::string>{};
  }
  co_return std::optional<std::string>(std::move(latest->latest_version));
}

// Surrounding space and every leading v are dropped, as release_artifact_url puts its own v in
// front: "v2.7.0" becomes 2.7.0, where keeping the v would lead to /vv2.7.0/. A slash, a space or
// a question mark inside the version makes the whole answer unusable, because the text becomes
// part of a URL.
Result<std::string, CoreError> usable_version(std::string_view answer) {
  std::string text = trim_unicode_space(answer);
  std::string_view v = text;
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  bool usable = !v.empty();
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) usable = false;
  }
  if (!usable) return fail(CoreError::other("unusable version in the update answer"));
  return std::string(v);
}

// ---- staging ---------------------------------------------------------------------------------------

std::string release_package_name(bool headless) {
  // The two kinds need different handling in stage_update: the archive is unpacked, while the
  // AppImage is itself the program.
  return headless ? fmt::format("{}-headless-linux-x64.tar.gz", kPackageStem)
                  : fmt::format("{}-desktop-linux-x64.AppImage", kPackageStem);
}

std::string release_artifact_url(std::string_view base, std::string_view version, bool headless) {
  return fmt::format("{}/v{}/{}", base, version, release_package_name(headless));
}

// Takes the first word of a line as the sum and the last as the file name, after dropping any
// leading * and ./ from the name. A line "<64 hex digits>  *./pkg" thus matches the package "pkg".
// A matching name with a malformed sum is skipped and the search goes on; the first good line
// wins.
std::optional<std::string> find_release_checksum(std::string_view checksums, std::string_view package) {
  while (!checksums.empty()) {
    const auto end = checksums.find('\n');
    std::string_view line = checksums.substr(0, end);
    // The last line may lack a newline; the rest is then emptied, which ends the loop.
    checksums.remove_prefix(end == std::string_view::npos ? checksums.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto w = words(line);
    if (w.size() < 2) continue;
    std::string_view name = w.back();
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name != package || !is_sha256_hex(w.front())) continue;
    std::string sum(w.front());
    // Either case is accepted in the file, but the sum is handed on in lower case.
    for (auto& c : sum) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return sum;
  }
  return std::nullopt;
}

// Takes the first regular file whose last path component is the program's name, whatever folder it
// sits in, and ignores the rest of the archive. Names from the archive never decide where anything
// is written: the output is always `staged`.
Result<void, CoreError> extract_update_archive(const fs::path& archive, const fs::path& staged) {
  if (const auto& opened = open_archive_library(); !opened) return opened;
  remove_quietly(staged);
  struct Reader {
    ::archive* a = archive_read_new();
    // Frees the reader on every one of the early returns below.
    ~Reader() { archive_read_free(a); }
  } reader;
  archive_read_support_filter_gzip(reader.a);
  archive_read_support_format_tar(reader.a);
  if (archive_read_open_filename(reader.a, archive.c_str(), kArchiveReadBuffer) != ARCHIVE_OK) {
    const int err = archive_errno(reader.a);
    return fail(CoreError::io(std::error_code(err ? err : EIO, std::generic_category()),
                              archive_error_string(reader.a) ? archive_error_string(reader.a) : "unreadable archive"));
  }
  auto read_error = [&reader]() {
    const int err = archive_errno(reader.a);
    const char* text = archive_error_string(reader.a);
    return CoreError::io(std::error_code(err ? err : EIO, std::generic_category()), text ? text : "unreadable archive");
  };
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results end the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(read_error());
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(entry);
    if (!name || fs::path(name).filename() != kProgramName) continue;
    // O_EXCL insists on creating the file anew, which works because the old one was unlinked
    // above. A file appearing in between is an error and is not overwritten.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return fail(errno_error());
    std::optional<CoreError> failure;
    char buf[kArchiveReadBuffer];
    for (;;) {
      const la_ssize_t n = archive_read_data(reader.a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        failure = read_error();
        break;
      }
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      // write may take only part of the chunk, so the rest is offered again until nothing is left.
      while (!chunk.empty()) {
        const ssize_t w = ::write(fd, chunk.data(), chunk.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failure = w < 0 ? errno_error() : CoreError::io_errno(EIO);
          break;
        }
        chunk.remove_prefix(static_cast<std::size_t>(w));
      }
      if (failure) break;
    }
    // Flushed before success is reported, since write errors may only show up at this point. The
    // descriptor is closed on failure as well.
    if (!failure && ::fsync(fd) != 0) failure = errno_error();
    // On Linux the descriptor is already released when close is interrupted, so EINTR is not a
    // failure and must not be retried.
    if (::close(fd) != 0 && !failure && errno != EINTR) failure = errno_error();
    if (failure) return fail(std::move(*failure));
    return {};
  }
  return fail(CoreError::other("no tessaryn binary in the update archive"));
}

// Runs the program once with --version and wants exit code 0 and the expected version in its
// output. This blocks for up to kVerifyLimit, so stage_update calls it off the event loop. A wrong
// answer or a timeout deletes the staged file; a program that could not be started leaves it in
// place.
Result<void, CoreError> verify_staged_binary(const fs::path& staged, std::string_view expected, runtime::Clock& clock) {
  if (::chmod(staged.c_str(), 0755) != 0) return fail(errno_error());
  runtime::process::Command command(staged.native(), {"--version"});
  // Makes an AppImage unpack itself and run from there, so the check does not depend on FUSE being
  // available.
  command.env.emplace_back("APPIMAGE_EXTRACT_AND_RUN", "1");
  command.stdin_mode = runtime::process::StdinMode::Null;
  auto outcome = runtime::process::run_command(command, kVerifyLimit, clock);
  using F = runtime::process::RunOutcome::Failure;
  if (outcome.failure == F::NotStarted) return fail(*outcome.start_error);
  if (outcome.failure == F::TimedOut) {
    remove_quietly(staged);
    return fail(CoreError::other(
        fmt::format("staged binary failed verification (no answer within {} s)", kVerifyLimit.count())));
  }
  const std::string reported = outcome.output ? lossy_utf8(outcome.output->stdout) : std::string();
  if (outcome.output && outcome.output->exited && outcome.output->code == 0 && names_version(reported, expected)) {
    return {};
  }
  remove_quietly(staged);
  return fail(CoreError::other(
      fmt::format("staged binary failed verification (reported: {})", trim_unicode_space(reported))));
}

boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> stage_update(
    StagingContext context, std::shared_ptr<control::ControlApi> client, bool headless) {
  using Out = Result<std::optional<std::string>, CoreError>;
  const fs::path root = context.root;
  runtime::Clock& clock = *context.clock;
  // Nothing is asked of a store whose programs would arrive unauthenticated.
  const std::string base = context.sources.release_base;
  if (!http::is_authenticated_base(base)) {
    co_return fail(CoreError::other(fmt::format("refusing the release store at {}: only https:// or a loopback host may serve updates",
                               http::download::redacted_url(base))));
  }
  auto latest = co_await fetch_latest_version(*client, context.sources.version_check_url, context.running_version);
  if (!latest) co_return fail(std::move(latest).error());
  if (!*latest) co_return Out(std::optional<std::string>{});
  auto usable = usable_version(**latest);
  if (!usable) co_return fail(std::move(usable).error());
  const std::string version = std::move(*usable);
  // Set before the checks that follow, so the caller learns the version even when staging it then
  // fails.
  if (context.found) *context.found = version;
  LOG_INFO(kStagingTarget, "staging update", {"version", version});

  // Only the version that was rolled back is refused; a different one is staged as usual. The
  // comparison works because the record stores the cleaned version, the same form as here.
  if (auto record = load_update_record(root); record && record->phase == UpdatePhase::RolledBack && record->to == version) {
    co_return fail(CoreError::other(fmt::format("update to {} was rolled back on this device; not reapplying", version)));
  }
  const std::string package = release_package_name(headless);
  const std::string package_url = release_artifact_url(base, version, headless);
  const std::string sums_url = fmt::format("{}/v{}/checksums.txt", base, version);

  auto sums =
      co_await runtime::timeout(clock, kChecksumsLimit, fetch_checksums(*context.downloads, sums_url, clock));
  if (!sums) {
    co_return fail(CoreError::other(fmt::format("no answer within {} s ({})", kChecksumsLimit.count(), http::download::redacted_url(sums_url))));
  }
  // Two layers: the outer result is empty when the time ran out, the inner one carries the fetch's
  // own error.
  if (!*sums) co_return fail(std::move(*sums).error());
  const auto sum = find_release_checksum(**sums, package);
  if (!sum) co_return fail(CoreError::other(fmt::format("no valid sha256 for {} in {}", package, http::download::redacted_url(sums_url))));

  const fs::path staged = staged_binary_path(root);
  // The headless archive waits in the state folder to be unpacked, while the desktop package is
  // downloaded straight to the staged name.
  const fs::path download_to = headless ? state_dir(root) / package : staged;
  auto downloaded = co_await http::download::download_file(*context.downloads, package_url, *sum, download_to,
                                                           clock, {kReleaseRedirects, context.package_limit});
  if (!downloaded) co_return fail(std::move(downloaded).error());

  Result<void, CoreError> checked;
  try {
    // Unpacking and the trial run both block, so they go to a blocking thread. Paths and version
    // are captured by value, but the clock by reference: the one `context` points to must outlive
    // this work.
    checked = co_await runtime::spawn_blocking([headless, download_to, staged, version, &clock]() -> Result<void, CoreError> {
      if (headless) {
        auto extracted = extract_update_archive(download_to, staged);
        remove_quietly(download_to);
        if (!extracted) return extracted;
      }
      return verify_staged_binary(staged, version, clock);
    });
  } catch (const std::exception& e) {
    co_return fail(CoreError::other(e.what()));
  }
  if (!checked) co_return fail(std::move(checked).error());

  // Written last, so a pending record from here stands for a binary that passed its check. `from`
  // is the running version, by which the boot guard later recognises the old program after an
  // interrupted roll-back.
  UpdateRecord record{context.running_version, version, UpdatePhase::Pending, 0};
  if (auto saved = save_update_record(root, record); !saved) co_return fail(std::move(saved).error());
  co_return Out(std::optional<std::string>(version));
}

}  // namespace vurn_core::platform::update
