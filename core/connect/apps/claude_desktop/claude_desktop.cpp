/*
 * Points Claude Desktop at the agent's gateway by editing a group of JSON files in the user's
 * config folder, and takes those edits out again. Builders turn the gateway address and the served
 * models into key edits, and the same builders feed the apply, the check that the files are
 * current and the preview, so the three agree. The apply runs under the connect lock as one
 * prepared change, which a failed step rolls back. The removal leans on the records kept in the
 * connect folder, so what they know has to be used or noted before they are undone.
 */
#include "core/connect/apps/claude_desktop/claude_desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/connect/change.hpp"
#include "core/connect/config_write.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/files.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/foundation/host.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vurn_core::connect::apps::claude_desktop {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

namespace {

bool is_agent_entry(const Value& v) {
  if (!v.is_object()) return false;
  const Value* id = v.find("id");
  // The id alone decides: an entry with the agent's display name but another id is someone else's
  // and is kept, as is one that isn't an object.
  return id && id->is_string() && id->as_string() == kClaudeDesktopProfileId;
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Value> parse_json_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// The apply hands this list to its prepared change, and the removal matches records against it
// when it notes folders, so a file the connect writes has to be in it to be covered by both.
std::vector<fs::path> ClaudeDesktopPaths::files() const {
  std::vector<fs::path> all{profile_file, meta_file};
  all.insert(all.end(), config_files.begin(), config_files.end());
  return all;
}

std::optional<ClaudeDesktopPaths> claude_desktop_paths(const UserDirs& dirs) {
  auto config = dirs.config_dir();
  if (!config) return std::nullopt;
  const fs::path three_p = *config / "Claude-3p";
  const fs::path library = three_p / "configLibrary";
  ClaudeDesktopPaths paths;
  paths.profile_file = library / (std::string(kClaudeDesktopProfileId) + ".json");
  paths.meta_file = library / "_meta.json";
  paths.config_files.push_back(three_p / "claude_desktop_config.json");
  // The second config file is listed just when its folder is there already, so a connect doesn't
  // create that folder; the "Claude-3p" files are listed whether or not theirs exists.
  if (is_folder(*config / "Claude"))
    paths.config_files.push_back(*config / "Claude" / "claude_desktop_config.json");
  return paths;
}

std::optional<fs::path> claude_desktop_managed_settings_path(const UserDirs& dirs) {
  const fs::path file = dirs.on_host("/etc/claude-desktop/managed-settings.json");
  if (!exists_following_links(file)) return std::nullopt;
  return file;
}

Result<ClaudeDesktopPaths, CoreError> unmanaged_claude_desktop_paths(const UserDirs& dirs) {
  // This guards the connect alone. The removal takes its paths from claude_desktop_paths, so
  // managed settings that turn up later don't stop the agent's edits from being taken out.
  if (auto managed = claude_desktop_managed_settings_path(dirs)) {
    return fail(CoreError::other("Claude is managed by your organisation (" + managed->string() +
                                 "), whose settings take precedence; ask its admin"));
  }
  auto paths = claude_desktop_paths(dirs);
  if (!paths) return fail(CoreError::other("no home folder"));
  return std::move(*paths);
}

std::vector<KeyEdit> claude_desktop_profile_entries(std::string_view base_url,
                                                    const std::vector<OfferedModel>& served) {
  std::vector<KeyEdit> edits{
      {{"inferenceProvider"}, Value("gateway")},
      {{"inferenceGatewayBaseUrl"}, Value(base_url)},
      {{"inferenceGatewayApiKey"}, Value(kClaudeGatewayPlaceholderKey)},
      {{"inferenceGatewayAuthScheme"}, Value("bearer")},
      {{"deploymentDisplayName"}, Value(kProfileDisplayName)},
      {{"chatTabEnabled"}, Value(true)},
      {{"modelCatalogEnabled"}, Value(false)},
      {{"disableDeploymentModeChooser"}, Value(false)},
      {{"disableEssentialTelemetry"}, Value(true)},
      {{"disableNonessentialTelemetry"}, Value(true)},
      {{"inferenceStreamIdleTimeoutSec"}, Value(std::uint64_t{1800})},
  };
  const auto pairs = pair_claude_model_slots(served);
  // With no pairs the key is left out rather than set to an empty list, so these edits don't name
  // a list already there.
  if (!pairs.empty()) edits.push_back({{"inferenceModels"}, inference_model_entries(pairs)});
  return edits;
}

std::vector<KeyEdit> claude_desktop_meta_document(std::optional<std::string_view> current) {
  // The agent's entry is dropped wherever it stands and added once at the end, so repeated
  // connects don't pile up copies: [X, agent, Y] becomes [X, Y, agent], and that comes out the
  // same the next time. The others keep their order. A text that is absent, isn't a JSON object or
  // has no `entries` array gives a list of the agent's entry alone.
  Value entries = Value::array();
  if (current) {
    if (auto doc = parse_json_text(*current); doc && doc->is_object()) {
      if (const Value* list = doc->find("entries"); list && list->is_array()) {
        for (const auto& e : list->elements()) {
          if (!is_agent_entry(e)) entries.push_back(e);
        }
      }
    }
  }
  json::Writer(entries.push_back(Value()))
      .begin_object()
      .member("id", kClaudeDesktopProfileId)
      .member("name", kProfileDisplayName)
      .end_object();
  return {{{"appliedId"}, Value(kClaudeDesktopProfileId)}, {{"entries"}, std::move(entries)}};
}

std::vector<KeyEdit> claude_desktop_mode_entries() { return {{{"deploymentMode"}, Value("3p")}}; }

Result<void, CoreError> apply_claude_desktop_change(const JobContext& job, const fs::path& connect_dir,
                                                    const ClaudeDesktopPaths& paths, std::string_view base_url,
                                                    const std::vector<OfferedModel>& served) {
  // The lock is held until the function returns, so the check below, the edits and a rollback are
  // one stretch for other users of the lock.
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  // The profile is the agent's own file, made by its name: a link there leads to a file of
  // someone else's, which the connect must not write through.
  if (!may_be_own_app_file(paths.profile_file)) {
    return fail(CoreError::app_change(
        "config_write_failed", display_path(paths.profile_file) +
                                   " is a link or another kind of file, not one Vurn writes; move it away and "
                                   "connect again"));
  }
  // All the files are named before the first is written, so a failure at a later one can still
  // take the earlier ones back.
  auto prepared = prepare_app_change(job, connect_dir, "claude", "claude-desktop", paths.files());
  if (!prepared) return fail(std::move(prepared).error());
  auto steps = [&]() -> Result<void, CoreError> {
    // The profile comes first, so the index doesn't name a profile that isn't there yet; the files
    // that switch the mode come last, when both are in place.
    if (auto done =
            apply_app_config_change(job, connect_dir, "claude", paths.profile_file,
                                    claude_desktop_profile_entries(base_url, served), std::nullopt, std::nullopt);
        !done) {
      return done;
    }
    auto meta = read_file_if_exists(paths.meta_file);
    if (!meta) return fail(std::move(meta).error());
    const std::optional<std::string_view> text =
        *meta ? std::optional<std::string_view>(**meta) : std::optional<std::string_view>();
    if (auto done = apply_app_config_change(job, connect_dir, "claude", paths.meta_file,
                                            claude_desktop_meta_document(text), std::nullopt, std::nullopt);
        !done) {
      return done;
    }
    for (const auto& file : paths.config_files) {
      if (auto done = apply_app_config_change(job, connect_dir, "claude", file, claude_desktop_mode_entries(),
                                              std::nullopt, std::nullopt);
          !done) {
        return done;
      }
    }
    return {};
  };
  auto result = steps();
  if (result) {
    finish_prepared_change(*prepared);
    return {};
  }
  const auto left = undo_prepared_change(*prepared);
  return fail(classify_change_failure(result.error(), left));
}

namespace {

// Whether the undo of the file's record will put its text back whole: a record that is not marked
// edited, and the file still holding what the agent wrote.
bool undo_puts_text_back(const fs::path& connect_dir, const fs::path& file,
                         const std::optional<std::string>& content) {
  auto record = read_connect_record<Record>(record_file_path(connect_dir, "claude", file));
  // A record that can't be read, or a file that is gone, gives false, so the caller then deals
  // with the file itself.
  return record && !record->keys_only && content && *content == record->written;
}

// Takes the agent's profile out of the files: deletes the profile file and drops appliedId (or
// gives it back the value the record had before the agent's) and the agent's entries from the
// index. With `skip_whole_undos`, a file whose undo will give its text back whole is left to it.
Result<void, CoreError> take_profile_out(const fs::path& connect_dir, const ClaudeDesktopPaths& paths,
                                         bool skip_whole_undos) {
  auto profile = read_file_if_exists(paths.profile_file);
  if (!profile) return fail(std::move(profile).error());
  // A link or other kind of file at the profile's path is passed over. A profile file whose undo
  // restores its earlier text whole is left to the undo on the first pass, and goes on the second
  // if it is still there.
  if (*profile && may_be_own_app_file(paths.profile_file) &&
      !(skip_whole_undos && undo_puts_text_back(connect_dir, paths.profile_file, *profile))) {
    if (auto removed = remove_file_if_exists(paths.profile_file); !removed) return removed;
  }
  auto meta = read_file_if_exists(paths.meta_file);
  if (!meta) return fail(std::move(meta).error());
  if (!*meta || (skip_whole_undos && undo_puts_text_back(connect_dir, paths.meta_file, *meta))) return {};
  auto doc = parse_json_text(**meta);
  // An index that isn't a JSON object can't be edited key by key, so it stays as it is and the
  // call still succeeds.
  if (!doc || !doc->is_object()) return {};
  bool changed = false;
  if (const Value* applied = doc->find("appliedId");
      applied && applied->is_string() && applied->as_string() == kClaudeDesktopProfileId) {
    // The value before the agent's, when the record knows one: an undo that finds the file changed
    // no longer puts it back.
    auto record = read_connect_record<Record>(record_file_path(connect_dir, "claude", paths.meta_file));
    const Value* prior = record && record->prior.is_object() ? record->prior.find("appliedId") : nullptr;
    // The object is rebuilt member by member so that `appliedId` keeps its place. {appliedId:
    // agent, entries} with a prior "p1" becomes {appliedId: "p1", entries}; with no prior it
    // becomes {entries}. `prior` points into `record`, so it has to be copied before this block
    // ends.
    Value next = Value::object();
    for (const auto& m : doc->members()) {
      if (m.key() == "appliedId") {
        if (prior) next[m.key()] = *prior;
      } else {
        next[m.key()] = m.value;
      }
    }
    *doc = std::move(next);
    changed = true;
  }
  if (Value* list = doc->find("entries"); list && list->is_array()) {
    Value kept = Value::array();
    for (const auto& e : list->elements()) {
      if (is_agent_entry(e)) {
        changed = true;
      } else {
        kept.push_back(e);
      }
    }
    *list = std::move(kept);
  }
  // Without a change nothing is written, so the file keeps its own layout instead of being printed
  // anew.
  if (!changed) return {};
  return write_app_config_file(paths.meta_file, pretty_json_text(*doc), Expect::as_read(*meta));
}

}  // namespace

// Three steps, so that every file that still holds what the agent wrote gets its own bytes back and
// a kill anywhere leaves either the records (to disconnect again) or nothing of the agent's but
// what the files held before the connect: the files changed since the connect lose the profile
// first, while the records are there; then the records are undone; then what the files held of
// the agent's before the connect goes.
namespace {

// The folders a connect made for Claude Desktop's files are known to the record of the first file
// written in them, which goes back before its neighbours do: a note in the connect folder keeps
// them from before the first record is undone until the folders are gone, so that a removal cut
// in between leaves them to the next one.
constexpr const char* kFolderNoteName = "claude-desktop.folders";

std::vector<std::string> noted_folders(const fs::path& connect_dir) {
  std::vector<std::string> out;
  auto text = read_file_if_exists(connect_dir / kFolderNoteName);
  if (!text || !*text) return out;
  std::string_view rest = **text;
  while (!rest.empty()) {
    // The last line may lack its newline: find then gives npos, the whole rest is taken and the
    // loop ends. Lines "/a/b" and "/a" give two folders with or without a newline at the end.
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) out.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return out;
}

Result<void, CoreError> note_created_folders(const fs::path& connect_dir, const ClaudeDesktopPaths& paths) {
  auto apps = list_connected_apps(connect_dir);
  if (!apps) return fail(std::move(apps).error());
  // The list starts with the folders an earlier, interrupted removal noted, since the records that
  // knew them may be gone by now.
  std::vector<std::string> folders = noted_folders(connect_dir);
  const std::size_t noted = folders.size();
  const auto files = paths.files();
  for (const auto& app : *apps) {
    const auto& dir = app.record.created_dir;
    if (app.tool != "claude" || !dir || std::find(files.begin(), files.end(), app.path) == files.end()) continue;
    if (std::find(folders.begin(), folders.end(), *dir) == folders.end()) folders.push_back(*dir);
  }
  // The list can only grow, so an equal length means nothing new and the note needn't be written.
  // With "/x" noted and records naming "/x" and "/x/y", it grows from one to two and is written.
  if (folders.size() == noted) return {};
  std::string text;
  for (const auto& dir : folders) text += dir + "\n";
  return write_connect_file(connect_dir / kFolderNoteName, text);
}

// The noted folders that are empty now go, the deepest first; then the note.
void remove_noted_folders(const fs::path& connect_dir, const ClaudeDesktopPaths& paths) {
  std::vector<std::string> folders = noted_folders(connect_dir);
  if (folders.empty()) return;
  // A folder's path is longer than its parent's, so sorting by length puts "/a/b/c" ahead of
  // "/a/b", which can be empty by the time it is tried.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& dir : folders)
    for (const auto& file : paths.files())
      if (!exists_following_links(file)) remove_created_folders(file, dir);
  (void)remove_file_if_exists(connect_dir / kFolderNoteName);
}

}  // namespace

Result<ClaudeUndo, CoreError> remove_claude_desktop_files(const JobContext& job, const fs::path& connect_dir,
                                                          const ClaudeDesktopPaths& paths) {
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  // This comes first because the undo below works through the records that know the folders. If it
  // fails, the app's files haven't been touched.
  if (auto noted = note_created_folders(connect_dir, paths); !noted) return fail(std::move(noted).error());
  if (auto out = take_profile_out(connect_dir, paths, true); !out) return fail(std::move(out).error());
  // This takes the connect lock again while it is held here, so it depends on ConnectLock letting
  // a job take it twice. A file it can't put back is listed in the result and doesn't stop the
  // steps after it.
  auto undone = undo_claude_without_gateway(job, connect_dir);
  if (!undone) return undone;
  // The second pass skips nothing: if the index held the agent's entry before the connect, the
  // undo has just brought it back with the old text.
  if (auto out = take_profile_out(connect_dir, paths, false); !out) return fail(std::move(out).error());
  // The folders wait until now because the second pass may delete the profile file.
  remove_noted_folders(connect_dir, paths);
  return undone;
}

Result<ChangeReport, CoreError> remove_claude_desktop_profile(const JobContext& job, const fs::path& connect_dir,
                                                              const ClaudeDesktopPaths& paths) {
  auto undone = remove_claude_desktop_files(job, connect_dir, paths);
  if (!undone) return fail(std::move(undone).error());
  ChangeReport report;
  for (const auto& [file, outcome] : undone->put_back) {
    report.lines.push_back("Claude Desktop: put back " + display_path(file) + ".");
  }
  // Files that failed become warnings and the result is still a success; an error is returned just
  // when the removal itself stopped.
  for (const auto& [file, error] : undone->failed) {
    report.warnings.push_back("Claude Desktop: " + display_path(file) + " not put back (" + error.text() + ")");
  }
  return report;
}

bool claude_desktop_profile_current(const ClaudeDesktopPaths& paths, std::string_view base_url,
                                    const std::vector<OfferedModel>& served) {
  if (!config_holds_entries(paths.profile_file, claude_desktop_profile_entries(base_url, served))) return false;
  // The expected index is built from the index's own text, so other profiles in it are part of
  // what is expected. An index that can't be read counts as out of date.
  auto meta = read_text_if_readable(paths.meta_file);
  if (!meta || !config_holds_entries(paths.meta_file, claude_desktop_meta_document(*meta))) return false;
  return std::all_of(paths.config_files.begin(), paths.config_files.end(),
                     [](const fs::path& f) { return config_holds_entries(f, claude_desktop_mode_entries()); });
}

bool claude_desktop_running(const JobContext& job, const UserDirs& dirs, runtime::Clock& clock) {
  auto program = search_executable_dirs(dirs, {"pgrep"}, {});
  for (const char* fixed : {"/usr/bin/pgrep", "/bin/pgrep"}) {
    if (program) break;
    const fs::path p = dirs.on_host(fixed);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) program = p;
  }
  // Without pgrep there is no telling, and that counts as running.
  if (!program) return true;
  // `-x` asks for the exact process name and `-u` keeps to this user's processes. The name has 14
  // characters, within the 15 that Linux keeps of a process name.
  runtime::process::Command pgrep(program->string(), {"-u", std::to_string(::getuid()), "-x", "claude-desktop"});
  auto out = run_in_connect_job(job, pgrep, 5s, clock);
  // pgrep exits with 1 when it ran and nothing matched, the one outcome that counts as not
  // running. A match (0), an error code, a timeout or a failed start all count as running.
  return !(out && out->exited && out->code == 1);
}

Result<ClaudeUndo, CoreError> undo_claude_without_gateway(const JobContext& job, const fs::path& connect_dir) {
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  auto apps = list_connected_apps(connect_dir);
  if (!apps) return fail(std::move(apps).error());
  ClaudeUndo out;
  // These point into `apps`, which has to stay unchanged until the folders are removed below.
  std::vector<const ConnectedApp*> back;
  for (const auto& app : *apps) {
    if (app.tool != "claude") continue;
    const auto& keys = app.record.keys;
    // A record that set this key is for Claude Code's settings, which restore_claude_code_settings
    // deals with; the rest of the "claude" records are undone here, whether or not their file is
    // among Claude Desktop's current paths.
    if (std::find(keys.begin(), keys.end(), "env/ANTHROPIC_BASE_URL") != keys.end()) continue;
    auto undone = undo_app_records(job, connect_dir, "claude", app.path);
    if (undone) {
      out.put_back.emplace_back(app.path, *undone);
      back.push_back(&app);
    } else {
      // One failure is noted and the loop goes on, so a stuck file doesn't hold back the others.
      out.failed.emplace_back(app.path, std::move(undone).error());
    }
  }
  // Only the first file of a folder the connect created knows that folder, and it may go back
  // while its neighbours are still there: the folders go once every file is back, the deepest
  // first so that a folder inside another one's is empty by the time its parent is tried.
  std::sort(back.begin(), back.end(), [](const ConnectedApp* a, const ConnectedApp* b) {
    return a->record.created_dir.value_or("").size() > b->record.created_dir.value_or("").size();
  });
  for (const ConnectedApp* app : back) remove_created_folders(app->path, app->record.created_dir);
  return out;
}

// ---- ClaudeDesktopProfileFiles ------------------------------------------------------------------

std::optional<fs::path> find_claude_desktop_program(const UserDirs& dirs) {
  if (auto hit = search_executable_dirs(dirs, {"claude-desktop"}, {})) return hit;
  for (const char* fixed : {"/opt/Claude/claude-desktop", "/usr/lib/claude-desktop/claude-desktop"}) {
    const fs::path p = dirs.on_host(fixed);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

bool ClaudeDesktopProfileFiles::present() const { return find_claude_desktop_program(dirs_).has_value(); }

bool ClaudeDesktopProfileFiles::running(const JobContext& job) const {
  return claude_desktop_running(job, dirs_, inspector_.clock());
}

// These come from the process inspector, while running() asks pgrep. Without pgrep running() is
// true though this list may be empty, so an empty list doesn't prove the app is closed.
std::vector<std::uint32_t> ClaudeDesktopProfileFiles::running_pids() const {
  static constexpr std::string_view kNames[] = {"claude-desktop"};
  std::vector<std::uint32_t> pids;
  for (const auto& m : inspector_.processes_named(kNames)) pids.push_back(m.pid);
  return pids;
}

std::optional<std::vector<fs::path>> ClaudeDesktopProfileFiles::paths() const {
  auto paths = claude_desktop_paths(dirs_);
  if (!paths) return std::nullopt;
  return paths->files();
}

bool ClaudeDesktopProfileFiles::current(std::string_view base_url, std::span<const OfferedModel> served) const {
  auto paths = claude_desktop_paths(dirs_);
  return paths && claude_desktop_profile_current(*paths, base_url, {served.begin(), served.end()});
}

bool ClaudeDesktopProfileFiles::managed_settings_exist() const {
  return claude_desktop_managed_settings_path(dirs_).has_value();
}

Result<void, CoreError> ClaudeDesktopProfileFiles::apply(const JobContext& job, const fs::path& connect_dir,
                                                         std::string_view base_url,
                                                         std::span<const OfferedModel> served) const {
  auto paths = unmanaged_claude_desktop_paths(dirs_);
  if (!paths) return fail(std::move(paths).error());
  return apply_claude_desktop_change(job, connect_dir, *paths, base_url, {served.begin(), served.end()});
}

Result<std::vector<std::pair<fs::path, std::string>>, CoreError> ClaudeDesktopProfileFiles::remove(
    const JobContext& job, const fs::path& connect_dir) const {
  auto paths = claude_desktop_paths(dirs_);
  if (!paths) return fail(CoreError::other("no home folder"));
  auto undone = remove_claude_desktop_files(job, connect_dir, *paths);
  if (!undone) return fail(std::move(undone).error());
  std::vector<std::pair<fs::path, std::string>> left;
  // An empty list means no undo failed; each pair is a file with the reason it wasn't put back. An
  // error instead means the removal stopped part way or didn't start.
  for (auto& [file, error] : undone->failed) left.emplace_back(file, error.text());
  return left;
}

Result<std::vector<PreviewFile>, CoreError> ClaudeDesktopProfileFiles::preview(
    std::string_view base_url, std::span<const OfferedModel> served) const {
  // A profile an administrator manages is left alone by the connect: nothing of it to show.
  if (managed_settings_exist()) return std::vector<PreviewFile>{};
  auto paths = claude_desktop_paths(dirs_);
  if (!paths) return fail(CoreError::other("no home folder"));
  const std::vector<OfferedModel> offered(served.begin(), served.end());
  std::vector<PreviewFile> files;
  // Each file as the connect would leave it: the edits made to what it holds now.
  const auto edited = [&](const fs::path& file, const std::vector<KeyEdit>& edits) -> Result<void, CoreError> {
    // The text passes through the same edits as in a connect, but the outcome goes into `files`,
    // not to disk.
    auto text = read_file_if_exists(file);
    if (!text) return fail(std::move(text).error());
    const auto now = *text ? std::optional<std::string_view>(**text) : std::nullopt;
    auto doc = doc_with_settings(now, file, edits);
    if (!doc) return fail(std::move(doc).error());
    files.push_back({file.string(), render_config_doc(*doc)});
    return {};
  };
  if (auto r = edited(paths->profile_file, claude_desktop_profile_entries(base_url, offered)); !r)
    return fail(std::move(r).error());
  // The index is read here to work out its new list, and again in `edited` to apply it.
  auto meta = read_file_if_exists(paths->meta_file);
  if (!meta) return fail(std::move(meta).error());
  const auto meta_now = *meta ? std::optional<std::string_view>(**meta) : std::nullopt;
  if (auto r = edited(paths->meta_file, claude_desktop_meta_document(meta_now)); !r)
    return fail(std::move(r).error());
  for (const auto& file : paths->config_files) {
    if (auto r = edited(file, claude_desktop_mode_entries()); !r) return fail(std::move(r).error());
  }
  return files;
}

std::optional<std::vector<KeyEdit>> ClaudeDesktopProfileFiles::entries(
    std::string_view base_url, std::span<const OfferedModel> served) const {
  // These are the profile file's entries alone; those of the index and the mode files are not
  // among them.
  return claude_desktop_profile_entries(base_url, {served.begin(), served.end()});
}

}  // namespace vurn_core::connect::apps::claude_desktop
