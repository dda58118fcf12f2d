#include "core/connect/apps/codex/codex.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/connect/apps.hpp"
#include "core/connect/apps/codex/entry.hpp"
#include "core/connect/change.hpp"
#include "core/connect/config_write.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/files.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/other_agent.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/user_file.hpp"
#include "core/json/parse.hpp"
#include "core/runtime/process.hpp"
#include "core/toml/document.hpp"

namespace vurn_core::connect::apps::codex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::connect::codex";
constexpr const char* kProduct = "Tessaryn Vurn";
constexpr const char* kProvider = "tessaryn";

std::optional<std::string> codex_model_of(const json::Value& doc) {
  if (string_at(doc, {"model_provider"}) != std::optional<std::string>(kProvider)) return std::nullopt;
  return string_at(doc, {"model"});
}

// The keys of the person's own entry named as ours that ours don't set, as removals: with
// `--replace` the connect takes them out too (their record keeps them for the disconnect), so that
// nothing of the person's entry (a key's variable, headers) goes along with the agent's.
std::vector<KeyEdit> removals_of_the_entry_replaced(const fs::path& config) {
  std::vector<KeyEdit> out;
  auto text = read_file_if_exists(config);
  if (!text || !*text) return out;
  auto doc = parse_config_doc(std::string_view(**text), config);
  if (!doc) return out;
  const auto entry = doc->value_at({"model_providers", kProvider});
  if (!entry || !entry->is_object()) return out;
  for (const auto& m : entry->members()) {
    const std::string key(m.key());
    if (key == "name" || key == "base_url" || key == "wire_api" || key == "stream_idle_timeout_ms") continue;
    out.push_back({{"model_providers", kProvider, key}, json::Value()});
  }
  return out;
}

}  // namespace

// ---- Paths -----------------------------------------------------------------------------------

Result<fs::path, CoreError> codex_home(const UserDirs& dirs) {
  if (dirs.codex_home && !dirs.codex_home->empty()) return *dirs.codex_home;
  if (!dirs.home) return fail(CoreError::other("no home folder"));
  return *dirs.home / ".codex";
}

fs::path codex_catalog_path(const fs::path& config_path) { return config_path.parent_path() / kCodexCatalogName; }

std::vector<fs::path> find_codex_cli(const UserDirs& dirs) {
  std::vector<fs::path> found;
  if (auto hit = search_executable_dirs(dirs, {"codex"}, {".local/bin", ".npm-global/bin", "AppData/Roaming/npm"}))
    found.push_back(*hit);
  const fs::path bundled = dirs.on_host("/usr/lib/chatgpt/resources/codex");
  std::error_code ec;
  if (fs::is_regular_file(bundled, ec) && (found.empty() || !same_lexical_path(found.front(), bundled)))
    found.push_back(bundled);
  return found;
}

// ---- Edits -----------------------------------------------------------------------------------

std::vector<KeyEdit> codex_config_edits(std::string_view base_url, std::span<const OfferedModel> served,
                                        std::string_view model, const std::optional<fs::path>& catalog) {
  const OfferedModel* entry = find_offered(served, model);
  const std::uint64_t window = entry && entry->context ? *entry->context : 32768;
  std::vector<KeyEdit> edits;
  edits.push_back({{"model_provider"}, json::Value(kProvider)});
  edits.push_back({{"model"}, json::Value(model)});
  edits.push_back({{"model_context_window"}, json::Value(window)});
  edits.push_back({{"model_reasoning_effort"}, json::Value()});
  if (catalog) edits.push_back({{"model_catalog_json"}, json::Value(catalog->string())});
  edits.push_back({{"model_providers", kProvider, "name"}, json::Value(kProduct)});
  edits.push_back({{"model_providers", kProvider, "base_url"}, json::Value(base_url)});
  edits.push_back({{"model_providers", kProvider, "wire_api"}, json::Value("responses")});
  edits.push_back({{"model_providers", kProvider, "stream_idle_timeout_ms"}, json::Value(std::uint64_t{1800000})});
  edits.push_back({{"memories", "generate_memories"}, json::Value(false)});
  return edits;
}

Result<CodexEdits, CoreError> codex_connect_edits(std::string_view base_url, std::span<const OfferedModel> served,
                                                  const std::optional<std::string>& requested,
                                                  const std::optional<fs::path>& catalog) {
  auto model = resolve_app_model(served, requested);
  if (!model) return fail(std::move(model).error());
  CodexEdits out;
  out.model = *model;
  if (const OfferedModel* m = find_offered(served, out.model)) {
    if (m->tools == std::optional<bool>(false))
      out.notes.push_back(
          app_text("{} can't call tools, which Codex needs to read files, edit them and run commands. Pick a "
                   "model that can.",
                   {m->name}));
    if (m->context && *m->context < 32768)
      out.notes.push_back(
          app_text("{} has {} of context; Codex works best with {} or more. Raise it in the model's settings.",
                   {m->name, kilo_tokens(*m->context), "32K"}));
  }
  out.edits = codex_config_edits(base_url, served, out.model, catalog);
  return out;
}

std::optional<std::vector<KeyEdit>> codex_edits_for_models(const json::Value& written, const json::Value& current,
                                                           std::span<const OfferedModel> served,
                                                           const std::optional<fs::path>& catalog,
                                                           const std::optional<std::string>& requested) {
  const auto base = string_at(written, {"model_providers", kProvider, "base_url"});
  if (!base) return std::nullopt;
  const auto written_model = codex_model_of(written);
  std::optional<std::string> model;
  if (auto now = codex_model_of(current); now && now != written_model && find_offered(served, *now)) model = now;
  if (!model) model = choose_app_model(served, requested, written_model);
  if (!model) return std::nullopt;
  return codex_config_edits(*base, served, *model, catalog);
}

// ---- Integration -----------------------------------------------------------------------------

bool CodexIntegration::is_installed() const {
  if (!find_codex_cli(dirs_).empty()) return true;
  auto home = codex_home(dirs_);
  std::error_code ec;
  return home && fs::is_directory(*home, ec);
}

std::vector<ProcMatch> CodexIntegration::scan() const {
  static constexpr std::string_view kNames[] = {"codex", "ChatGPT"};
  return find_app_processes(inspector_, kNames, "app-server");
}

bool CodexIntegration::is_running() const { return !scan().empty(); }

std::vector<std::uint32_t> CodexIntegration::running_pids() const {
  std::vector<std::uint32_t> pids;
  for (const auto& m : scan()) pids.push_back(m.pid);
  return pids;
}

std::optional<std::string> CodexIntegration::running_desktop_client() const {
  if (inspector_.chatgpt_desktop_running()) return std::string("ChatGPT");
  return std::nullopt;
}

std::string CodexIntegration::config_location(const std::optional<std::string>&) const {
  auto home = codex_home(dirs_);
  if (!home) return "?";
  return display_path(*home / "config.toml", dirs_.home);
}

std::optional<std::string> CodexIntegration::configured_model(const json::Value& document) const {
  return codex_model_of(document);
}

std::optional<std::string> CodexIntegration::agent_address(const ConfigDoc& document) const {
  return document.string_at({"model_providers", kProvider, "base_url"});
}

std::string_view CodexIntegration::agent_entry_word() const { return kProvider; }

std::optional<std::string> CodexIntegration::user_chosen_model(const json::Value& written,
                                                               const json::Value& current) const {
  auto now = codex_model_of(current);
  if (!now) return std::nullopt;
  if (codex_model_of(written) == now) return std::nullopt;
  return now;
}

std::optional<std::string> CodexIntegration::remove_untick_leftovers(const fs::path& connect_dir) const {
  return remove_codex_catalog({}, dirs_, connect_dir);
}

Result<void, CoreError> CodexIntegration::untick_app(const JobContext& job, const fs::path& connect_dir,
                                                     const Record& record) const {
  // The catalog stays for the tick again, and so does the folder the connect made for both: the
  // note keeps it for the tick again or the removal of the catalog, once the record is gone.
  if (record.created_dir)
    if (auto w = write_connect_file(connect_dir / kCodexFolderNoteName, *record.created_dir); !w)
      LOG_DEBUG(kTarget, "the folder the connect made not noted; it stays after a disconnect",
                {"error", w.error().text()});
  return ChangeApplying::untick_app(job, connect_dir, record);
}

Result<ChangeReport, CoreError> CodexIntegration::connect_integration(const JobContext& job,
                                                                      const fs::path& connect_dir,
                                                                      const std::vector<OfferedModel>& served,
                                                                      const ConnectOptions& options) const {
  auto home = codex_home(dirs_);
  if (!home) return fail(std::move(home).error());
  const fs::path config = *home / "config.toml";
  const std::string base = app_text("{}/v1", {api_base_.text()});
  if (auto theirs =
          refuse_an_entry_not_ours(*this, connect_dir, config, base, dirs_.home, other_agents_, options.replace);
      !theirs)
    return fail(std::move(theirs).error());
  auto listed = list_connected_apps(connect_dir);
  if (!listed) return fail(std::move(listed).error());
  bool was_connected = false;
  for (const auto& app : *listed)
    if (app.tool == "codex") was_connected = true;
  auto checked = codex_connect_edits(base, served, options.model, std::nullopt);
  if (!checked) return fail(std::move(checked).error());

  const fs::path catalog = codex_catalog_path(config);
  // The catalog is written first and makes the folder: config.toml's record would not know that
  // the connect made it, and its disconnect would leave it behind. A folder an earlier connect
  // made and an untick kept for the catalog is the connect's too.
  const fs::path folder_note = connect_dir / kCodexFolderNoteName;
  std::optional<fs::path> made = outermost_missing_folder(config);
  if (!made)
    if (auto noted = read_user_file(folder_note)) made = fs::path(trim_unicode_space(*noted));
  auto change = prepare_app_change(job, connect_dir, "codex", "codex", {config, catalog});
  if (!change) return fail(std::move(change).error());
  std::optional<CodexCatalog> written;
  std::string left_out;
  if (!served.empty())
    written = write_codex_catalog(job, dirs_, config, served, connect_dir, job_clock(), &left_out);
  std::optional<fs::path> catalog_setting;
  if (written) catalog_setting = written->path;
  auto edits = codex_connect_edits(base, served, options.model, catalog_setting);
  if (!edits) {
    auto left = undo_prepared_change(*change);
    (void)remove_file_if_exists(connect_dir / kCodexNextNoteName);
    return fail(classify_change_failure(edits.error(), left));
  }
  if (options.replace)
    for (auto& removal : removals_of_the_entry_replaced(config)) edits->edits.push_back(std::move(removal));
  if (auto applied = apply_app_config_change(job, connect_dir, "codex", config, edits->edits, edits->model,
                                             std::nullopt, std::nullopt, &*change);
      !applied) {
    auto left = undo_prepared_change(*change);
    (void)remove_file_if_exists(connect_dir / kCodexNextNoteName);
    return fail(classify_change_failure(applied.error(), left));
  }
  if (made) {
    const fs::path record_path = record_file_path(connect_dir, "codex", config);
    if (auto record = read_connect_record<Record>(record_path); record && !record->created_dir) {
      record->created_dir = made->string();
      // Without the note the folder merely stays after a disconnect, as before. The journal takes
      // the record as it is now, for a recovery that finishes the change.
      if (auto text = record_file_text(connect_dir, *record); text && write_connect_file(record_path, *text))
        settle_prepared_file(record_path);
    }
  }
  finish_prepared_change(*change);
  settle_codex_note(connect_dir, catalog);
  (void)remove_file_if_exists(folder_note);

  ChangeReport report;
  const std::string shown = display_path(config, dirs_.home);
  report.lines.push_back(app_text(
      "Connected Codex to {} in {}, for its terminal command, editor extension and app.", {kProduct, shown}));
  report.lines.push_back(app_text("Default model: {} (serving on {}).", {edits->model, base}));
  report.lines.push_back(app_text("{} keeps this up to date as models are deployed or stop serving.", {kProduct}));
  const OfferedModel* chosen = find_offered(served, edits->model);
  report.later_lines.push_back(
      app_text("New Codex sessions use {}.", {chosen ? route_label(*chosen) : edits->model}));
  if (!was_connected && inspector_.chatgpt_desktop_running())
    report.later_lines.push_back("ChatGPT switches when you reopen it.");
  report.notes = edits->notes;
  if (!left_out.empty()) report.notes.push_back(std::move(left_out));
  return report;
}

Result<ChangeReport, CoreError> CodexIntegration::disconnect_integration(const JobContext& job,
                                                                         const fs::path& connect_dir,
                                                                         const Projects&, bool) const {
  auto home = codex_home(dirs_);
  if (!home) return fail(std::move(home).error());
  const fs::path config = *home / "config.toml";
  // The file's put-back and the catalog's removal are one change: a stop between them undoes both.
  const fs::path catalog = *home / kCodexCatalogName;
  auto change = prepare_app_change(job, connect_dir, "codex", "codex", {config, catalog});
  if (!change) return fail(std::move(change).error());
  // The record as the put-back reads it: the change keeps the file's text, which gives a damaged
  // kept copy of it its bytes back. Its texts kept apart are not read into memory.
  auto found = first_record_of(connect_dir, "codex");
  if (!found) {
    (void)undo_prepared_change(*change);
    return fail(std::move(found).error());
  }
  const std::optional<NamedRecord>& record = *found;
  // Only the top of what the agent wrote is read for the model it names.
  auto written_string = [&](std::string_view key) {
    if (const auto& digest = record->kept.written)
      return top_level_string_of_file(kept_text_path(connect_dir, *digest), key, config);
    return top_level_string(record->record.written, config, key);
  };
  std::optional<std::string> last_model;
  if (record && written_string("model_provider") == std::optional<std::string>(kProvider))
    last_model = written_string("model");

  auto report = put_back_app_config(job, connect_dir, *this, config, dirs_.home, &*change);
  if (!report) {
    auto left = undo_prepared_change(*change);
    return fail(classify_change_failure(report.error(), left));
  }
  auto message = remove_codex_catalog(job, dirs_, connect_dir, true);
  // The undo of config.toml found the catalog still beside it: the folder the connect created goes
  // now that both are gone, inside the change (an undo's write makes it again).
  if (record) remove_created_folders(config, record->record.created_dir);
  finish_prepared_change(*change);
  // The note goes once the catalog's removal can no longer be undone.
  if (std::error_code ec; !may_be_own_app_file(catalog) || !fs::exists(catalog, ec)) {
    (void)remove_file_if_exists(connect_dir / kCodexNoteName);
    (void)remove_file_if_exists(connect_dir / kCodexNextNoteName);
    (void)remove_file_if_exists(connect_dir / kCodexFolderNoteName);
  }
  if (message) report->later_lines.push_back(*message);
  if (!record) return report;
  if (inspector_.chatgpt_desktop_running())
    report->later_lines.push_back(
        "New Codex sessions use your own setup; open ones, and ChatGPT until you reopen it, keep Vurn.");
  else
    report->later_lines.push_back("New Codex sessions use your own setup; open ones keep Vurn until they end.");
  // A file that names a model of its own again starts Codex on that one; only without one may
  // Codex fall back to the model it used last.
  const std::optional<std::string> own_model = top_level_string_of_file(config, "model");
  if (last_model && !own_model)
    report->later_lines.push_back(app_text(
        "A new Codex session may still start on {}, the model Codex used last: pick yours with /model. If /model "
        "lists only {}, restart Codex's background server first: codex app-server daemon restart",
        {*last_model, *last_model}));
  return report;
}

Result<Preview, CoreError> CodexIntegration::preview_config(const PreviewTarget& target,
                                                            const ConnectOptions& options) const {
  const std::string base = app_text("{}/v1", {target.base_url});
  auto checked = codex_connect_edits(base, target.served, options.model, std::nullopt);
  if (!checked) return fail(std::move(checked).error());
  auto home = codex_home(dirs_);
  if (!home) return fail(std::move(home).error());
  const fs::path config = *home / "config.toml";
  const fs::path catalog = codex_catalog_path(config);
  // The catalog as the connect would write it, when a Codex program here gives its template and
  // every one reads it; the settings then name it as the connect's do.
  std::optional<std::string> built;
  std::string left_out;
  if (!target.served.empty()) built = preview_codex_catalog(dirs_, target.served, job_clock(), &left_out);
  auto edits = built ? codex_connect_edits(base, target.served, options.model, catalog) : std::move(checked);
  if (!edits) return fail(std::move(edits).error());
  auto text = render_app_config(edits->edits, config);
  if (!text) return fail(std::move(text).error());
  Preview preview;
  preview.files.push_back({config.string(), std::move(*text)});
  if (built) preview.files.push_back({catalog.string(), std::move(*built)});
  preview.notes = std::move(edits->notes);
  if (!left_out.empty()) preview.notes.push_back(std::move(left_out));
  return preview;
}

Result<std::optional<std::vector<KeyEdit>>, CoreError> CodexIntegration::rewrite_for_models(
    const JobContext& job, const fs::path& connect_dir, const json::Value& written, const json::Value& current,
    const std::vector<OfferedModel>& served, std::optional<std::uint32_t>,
    const std::optional<std::string>& model) const {
  if (served.empty()) return std::optional<std::vector<KeyEdit>>{};
  // The catalog is ours to rewrite only while the written document selects our provider.
  if (!string_at(written, {"model_providers", kProvider, "base_url"}))
    return std::optional<std::vector<KeyEdit>>{};
  std::optional<fs::path> catalog;
  if (auto home = codex_home(dirs_)) {
    const fs::path config = *home / "config.toml";
    // The note follows once the rewrite's change, of which the catalog is one file, is done
    // (rewrite_done): until then it may still be undone.
    if (auto w = write_codex_catalog(job, dirs_, config, served, connect_dir, job_clock())) catalog = w->path;
  }
  return codex_edits_for_models(written, current, served, catalog, model);
}

std::shared_ptr<const Integration> integration(const AppEnv& env) {
  return std::make_shared<CodexIntegration>(env.setup.dirs, env.inspector, env.clock, env.setup.api_base,
                                            env.setup.other_agents);
}

}  // namespace vurn_core::connect::apps::codex