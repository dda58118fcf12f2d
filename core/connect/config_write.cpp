/*
 * Writes, replaces and removes apps' configuration files, following links to the file they lead
 * to. write_config_file_locked is the full sequence under the connect lock: read the file, store a
 * prepared record, change the file, then settle the record, or restore the earlier one on failure.
 * The folder helpers work as a pair: outermost_missing_folder finds what a write would have to
 * create, and remove_created_folders later takes those folders away if they are empty.
 */
#include "core/connect/config_write.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "core/connect/files.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/records.hpp"
#include "core/foundation/host.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

Result<void, CoreError> write_app_config_file(const fs::path& path, std::string_view text, Expect expect) {
  auto target = final_link_target(path);
  if (!target) return fail(std::move(target).error());
  WriteConditions conditions;
  struct stat st {};
  // An existing file's permissions and owner are passed on to the write. The mask drops the file
  // type bits, so 0100640 becomes 0640. With no file there, both stay unset.
  if (::stat(target->c_str(), &st) == 0) {
    conditions.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    conditions.owner = FileOwner{st.st_uid, st.st_gid};
  }
  // Keeps three cases apart: no condition at all, the condition that no file exists (a set value
  // holding an empty one), and the condition that the file holds exactly this text.
  switch (expect.kind) {
    case Expect::Kind::Nothing: break;
    case Expect::Kind::NoFile: conditions.expected = std::optional<std::string_view>(); break;
    case Expect::Kind::Text: conditions.expected = std::optional<std::string_view>(expect.text); break;
  }
  auto written = write_app_file_step(*target, text, conditions);
  if (written) return {};
  if (is_changed(written.error())) {
    return fail(CoreError::app_change(
        "config_changed", path.string() + " changed while Vurn was updating it, so Vurn left it as it is; try again"));
  }
  // Said with the file it is about: a bare "Operation not permitted" leaves a person guessing.
  const CoreError error = to_core_error(written.error());
  if (error.is_disk_full()) {
    return fail(CoreError::app_change("config_write_failed",
                                      display_path(path) + " couldn't be saved: the disk is full, so Vurn left "
                                                           "it as it is; free some space and try again"));
  }
  std::string why = error.text();
  // The message is shown to a person, so the four characters of the "io: " prefix are cut.
  if (why.starts_with("io: ")) why.erase(0, 4);
  return fail(CoreError::app_change("config_write_failed", display_path(path) + " couldn't be saved (" + why +
                                                               "), so Vurn left it as it is; check that you may "
                                                               "write to it and its folder, then try again"));
}

Result<void, CoreError> write_config_file_locked(const JobContext& job, const fs::path& connect_dir,
                                                 std::string_view app, const fs::path& target,
                                                 const std::optional<std::string>& text) {
  return under_connect_lock(job, connect_dir, [&](const JobContext&) -> Result<void, CoreError> {
    const fs::path record = record_file_path(connect_dir, app, target);
    auto current = read_file_if_exists(target);
    if (!current) return fail(std::move(current).error());
    // Also covers a file that is absent and meant to be absent. Returning here leaves the record
    // untouched.
    if (*current == text) return {};
    Prepared prepared{target.string(), *current, text, std::nullopt, std::nullopt};
    // The record goes to disk before the file is touched, so a run cut short in between leaves
    // both the old and the new text to recover from.
    auto previous = write_prepared_file(record, prepared);
    if (!previous) return fail(std::move(previous).error());
    // The write is conditional on the text read above, so an edit made by another program since
    // then ends in "config_changed" and isn't overwritten.
    auto done = text ? write_app_config_file(target, *text, Expect::as_read(*current))
                     : remove_app_config_file(target, std::nullopt);
    if (!done) {
      restore_prepared_file(record, *previous);
      return fail(std::move(done).error());
    }
    settle_prepared_file(record);
    return {};
  });
}

namespace {

// Where a write of `file` lands: the final target of its links; the path itself when they can't be
// followed (the write then fails on its own).
fs::path written_at(const fs::path& file) {
  auto target = final_link_target(file);
  return target ? *target : file;
}

}  // namespace

Result<void, CoreError> remove_app_config_file(const fs::path& path,
                                               const std::optional<std::string>& created_dir) {
  // Resolved before the removal, so the file behind a link is deleted and the link itself stays.
  const fs::path target = written_at(path);
  if (auto removed = remove_file_if_exists(target); !removed) return removed;
  remove_created_folders(target, created_dir);
  return {};
}

// Climbs from the file's folder to the first one that exists. For /h/a/b/c.json with only /h
// present, it notes /h/a/b, then /h/a, and returns /h/a. Nothing is returned when the parent
// folder is already there.
std::optional<fs::path> outermost_missing_folder(const fs::path& file) {
  std::optional<fs::path> missing;
  for (fs::path dir = written_at(file).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) break;
    missing = dir;
    // The root is its own parent, so without this check the climb would never end.
    if (dir == dir.parent_path()) break;
  }
  return missing;
}

void remove_created_folders(const fs::path& file, const std::optional<std::string>& created_dir) {
  if (!created_dir) return;
  const fs::path top = fs::path(*created_dir).lexically_normal();
  for (fs::path dir = written_at(file).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    // Only folders inside the one the change created (that one included).
    const fs::path rel = dir.lexically_normal().lexically_relative(top);
    // With /h/a as the created folder, /h/a/b gives "b" and /h/a gives ".", so both are tried; /h
    // gives ".." and ends the climb. An empty result means the two paths can't be compared, such
    // as one absolute and one relative.
    if (rel.empty() || *rel.begin() == "..") break;
    struct stat st {};
    // A folder that is already gone is passed over. One that can't be removed ends the climb,
    // because its parents then aren't empty either.
    if (::stat(dir.c_str(), &st) == 0 && !remove_empty_folder(dir)) break;
    if (dir == dir.parent_path()) break;
  }
}

}  // namespace vurn_core::connect
