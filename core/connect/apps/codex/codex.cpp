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
constexpr auto kCodexLimit = std::chrono::seconds(20);
constexpr const char* kNotOwnCatalog = "a link or another kind of file stands at the catalog's name";

// Runs Codex with a home of the agent's own: it makes its working files there (tmp/arg0-linux), and
// its model queries need nothing of the person's home.
std::optional<runtime::process::ProcessOutput> run_program(const JobContext& job, const fs::path& program,
                                                           std::vector<std::string> args, const fs::path& home,
                                                           runtime::Clock& clock) {
  runtime::process::Command command(program.string(), std::move(args));
  command.env.emplace_back("CODEX_HOME", home.string());
  const ChildLimit limit = job_child_limit(job, clock);
  return runtime::process::run_with_timeout(command, kCodexLimit, *limit.clock, limit.deadline);
}

bool ran_cleanly(const std::optional<runtime::process::ProcessOutput>& out) {
  return out && out->exited && out->code == 0;
}

// The template's priority: a signed 64-bit integer, anything else 0.
std::int64_t priority_of(const json::Value& entry) {
  const json::Value* p = entry.find("priority");
  if (!p || !p->is_i64()) return 0;
  return p->as_i64();
}

bool qualifies_as_template(const json::Value& entry) {
  if (!entry.is_object()) return false;
  const json::Value* visibility = entry.find("visibility");
  if (!visibility || !visibility->is_string() || visibility->as_string() != "list") return false;
  const json::Value* instructions = entry.find("base_instructions");
  if (!instructions || !instructions->is_string() || instructions->as_string().empty()) return false;
  const json::Value* tools = entry.find("experimental_supported_tools");
  if (!tools || !tools->is_array() || !tools->empty()) return false;
  const json::Value* specialty = entry.find("model_specialty");
  return !specialty || specialty->is_null();
}

// The pid of a temporary catalog's writer (of earlier versions, which wrote the catalog beside its
// place under that name), from ".tessaryn-models.json.<pid>-<n>.new".
std::optional<std::uint32_t> temp_writer_pid(std::string_view name) {
  const std::string prefix = std::string(".") + kCodexCatalogName + ".";
  if (!name.starts_with(prefix) || !name.ends_with(".new")) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(4);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::uint32_t pid = 0;
  const auto digits = name.substr(0, dash);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  for (char c : name.substr(dash + 1))
    if (c < '0' || c > '9') return std::nullopt;
  return pid;
}

bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> codex_model_of(const json::Value& doc) {
  if (string_at(doc, {"model_provider"}) != std::optional<std::string>(kProvider)) return std::nullopt;
  return string_at(doc, {"model"});
}

// The Codex home the queries run with, made empty for them and removed with all Codex left in it.
// A change's is a folder of the connect folder (under the connect lock; one a stop left behind goes
// at the next change); a preview's a fresh folder among the temporary files.
class QueryHome {
 public:
  static QueryHome in_connect_folder(const fs::path& connect_dir) {
    QueryHome home;
    home.path_ = change_home_folder(connect_dir, "codex");
    std::error_code ec;
    fs::remove_all(home.path_, ec);
    home.made_ = fs::create_directories(home.path_, ec);
    return home;
  }
  static QueryHome temporary() {
    QueryHome home;
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "tessaryn-codex.XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
      home.path_ = pattern;
      home.made_ = true;
    }
    return home;
  }
  QueryHome(QueryHome&& o) noexcept : path_(std::move(o.path_)), made_(std::exchange(o.made_, false)) {}
  QueryHome(const QueryHome&) = delete;
  QueryHome& operator=(const QueryHome&) = delete;
  QueryHome& operator=(QueryHome&&) = delete;
  ~QueryHome() {
    std::error_code ec;
    if (made_) fs::remove_all(path_, ec);
  }
  explicit operator bool() const { return made_; }
  const fs::path& path() const { return path_; }

 private:
  QueryHome() = default;
  fs::path path_;
  bool made_ = false;
};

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

// ---- Catalog ---------------------------------------------------------------------------------

std::optional<CodexTemplate> choose_codex_template(std::string_view output) {
  auto doc = json::parse(output);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* models = doc->find("models");
  if (!models || !models->is_array()) return std::nullopt;
  std::optional<std::size_t> best;
  std::int64_t best_priority = 0;
  const auto entries = models->elements();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!qualifies_as_template(entries[i])) continue;
    const std::int64_t p = priority_of(entries[i]);
    if (!best || p >= best_priority) {
      best = i;
      best_priority = p;
    }
  }
  if (!best) return std::nullopt;
  return CodexTemplate{*models, *best};
}

std::vector<json::Value> write_codex_model_catalog_doc(const json::Value& template_entry,
                                                       std::span<const OfferedModel* const> models) {
  std::vector<json::Value> out;
  out.reserve(models.size());
  std::uint64_t number = 0;
  for (const OfferedModel* m : models) {
    ++number;
    json::Value entry = template_entry;
    if (!entry.is_object()) {
      out.push_back(std::move(entry));
      continue;
    }
    const std::uint64_t window = m->context ? *m->context : 32768;
    entry["slug"] = json::Value(m->name);
    entry["display_name"] = json::Value(route_label(*m));
    entry["description"] = json::Value(served_on_device(*m) ? std::string("On this device, through ") + kProduct
                                                            : std::string("Routed by policy"));
    entry["priority"] = json::Value(number);
    entry["context_window"] = json::Value(window);
    entry["max_context_window"] = json::Value(window);
    entry["input_modalities"] = json::Value::array({json::Value("text")});
    entry["supported_reasoning_levels"] = json::Value::array();
    const auto replace = [&](std::string_view key, json::Value value) {
      if (json::Value* v = entry.find(key)) *v = std::move(value);
    };
    replace("default_reasoning_level", json::Value());
    replace("supports_reasoning_effort_updates", json::Value(false));
    replace("apply_patch_tool_type", json::Value());
    replace("supports_search_tool", json::Value(false));
    replace("model_messages", json::Value());
    replace("upgrade", json::Value());
    replace("availability_nux", json::Value());
    replace("service_tiers", json::Value::array());
    replace("additional_speed_tiers", json::Value::array());
    out.push_back(std::move(entry));
  }
  return out;
}

json::Value codex_catalog_document(const CodexTemplate& built_in, std::span<const OfferedModel> served) {
  const auto ranked = rank_offered_models(served);
  json::Value list = json::Value::array();
  for (auto& e : write_codex_model_catalog_doc(built_in.models[built_in.chosen], ranked))
    list.push_back(std::move(e));
  for (const json::Value& e : built_in.models.elements()) {
    const json::Value* slug = e.is_object() ? e.find("slug") : nullptr;
    if (!slug || !slug->is_string() || find_offered(served, slug->as_string())) continue;
    json::Value hidden = e;
    hidden["visibility"] = json::Value("hide");
    list.push_back(std::move(hidden));
  }
  return json::Value::object({{"models", std::move(list)}});
}

void remove_stale_codex_temporaries(const fs::path& home) {
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = temp_writer_pid(name);
    if (!pid || *pid == static_cast<std::uint32_t>(::getpid()) || !process_gone(*pid)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

void settle_codex_note(const fs::path& connect_dir, const fs::path& catalog) {
  const fs::path next = connect_dir / kCodexNextNoteName;
  auto pending = read_user_file(next);
  if (!pending) return;
  auto bytes = read_user_file(catalog);
  if (bytes && sha256_hex(*bytes) == trimmed(*pending)) {
    if (auto w = write_connect_file(connect_dir / kCodexNoteName, trimmed(*pending)); !w)
      LOG_DEBUG(kTarget, "the catalog's note not written; a disconnect removes it anyway",
                {"error", w.error().text()});
  }
  (void)remove_file_if_exists(next);
}

namespace {

// The catalog's text from the first Codex program whose built-in list gives a template, with the
// programs found; none when no program gives one.
struct BuiltCatalog {
  std::vector<fs::path> programs;
  std::string text;
};
std::optional<BuiltCatalog> build_codex_catalog(const JobContext& job, const UserDirs& dirs,
                                                std::span<const OfferedModel> served, const QueryHome& home,
                                                runtime::Clock& clock) {
  if (!home) return std::nullopt;
  BuiltCatalog built{find_codex_cli(dirs), {}};
  std::optional<CodexTemplate> built_in;
  for (const auto& program : built.programs) {
    auto out = run_program(job, program, {"debug", "models", "--bundled"}, home.path(), clock);
    if (!ran_cleanly(out)) continue;
    built_in = choose_codex_template(out->stdout);
    if (built_in) break;
  }
  if (!built_in) return std::nullopt;
  built.text = pretty_json_text(codex_catalog_document(*built_in, served));
  return built;
}

// Whether every Codex program reads the catalog: a copy in the query home is given to each.
bool codex_reads_catalog(const JobContext& job, const BuiltCatalog& built, const QueryHome& home,
                         runtime::Clock& clock) {
  const fs::path copy = home.path() / kCodexCatalogName;
  if (auto w = write_file_directly(copy, built.text); !w) {
    LOG_DEBUG(kTarget, "the catalog's copy for Codex not written", {"error", w.error().text()});
    return false;
  }
  const std::string setting = "model_catalog_json=" + toml::value_text(json::Value(copy.string()));
  for (const auto& program : built.programs)
    if (!ran_cleanly(run_program(job, program, {"debug", "models", "-c", setting}, home.path(), clock)))
      return false;
  return true;
}

}  // namespace

std::optional<CodexCatalog> write_codex_catalog(const JobContext& job, const UserDirs& dirs,
                                                const fs::path& config_path, std::span<const OfferedModel> served,
                                                const fs::path& connect_dir, runtime::Clock& clock) {
  const fs::path catalog = codex_catalog_path(config_path);
  const fs::path home = config_path.parent_path();
  settle_codex_note(connect_dir, catalog);
  remove_stale_codex_temporaries(home);
  // A link at the catalog's name leads to a file of someone else's: no catalog is written through it.
  if (!may_be_own_app_file(catalog)) {
    LOG_WARN(kTarget, kCodexCatalogUnreadWarning, {"file", catalog.string()}, {"error", kNotOwnCatalog});
    return std::nullopt;
  }

  const QueryHome query_home = QueryHome::in_connect_folder(connect_dir);
  auto built = build_codex_catalog(job, dirs, served, query_home, clock);
  if (!built) return std::nullopt;
  const std::string& text = built->text;
  if (auto old = read_user_file(catalog); old && *old == text) return CodexCatalog{catalog, false};
  if (!codex_reads_catalog(job, *built, query_home, clock)) {
    LOG_WARN(kTarget, kCodexCatalogUnreadWarning, {"file", catalog.string()});
    return std::nullopt;
  }
  // The digest goes beside the note first, so that a stop at any point leaves a catalog of ours
  // whose digest one of the two holds.
  const fs::path next = connect_dir / kCodexNextNoteName;
  if (auto w = write_connect_file(next, sha256_hex(text)); !w) {
    LOG_WARN(kTarget, kCodexCatalogUnreadWarning, {"file", catalog.string()}, {"error", w.error().text()});
    return std::nullopt;
  }
  if (auto c = write_config_file_locked(job, connect_dir, "codex", catalog, text); !c) {
    LOG_WARN(kTarget, kCodexCatalogUnreadWarning, {"file", catalog.string()}, {"error", c.error().text()});
    (void)remove_file_if_exists(next);
    return std::nullopt;
  }
  return CodexCatalog{catalog, true};
}

std::optional<std::string> remove_codex_catalog(const JobContext& job, const UserDirs& dirs,
                                                const fs::path& connect_dir, bool note_later) {
  auto home = codex_home(dirs);
  if (!home) return std::nullopt;
  const fs::path catalog = *home / kCodexCatalogName;
  settle_codex_note(connect_dir, catalog);
  remove_stale_codex_temporaries(*home);
  const fs::path note_path = connect_dir / kCodexNoteName;
  const fs::path folder_note = connect_dir / kCodexFolderNoteName;
  // A link or another kind of file at the catalog's name is not the catalog the agent wrote: it is
  // neither followed nor removed, and the notes of the catalog that was there go.
  if (!may_be_own_app_file(catalog)) {
    if (!note_later) {
      (void)remove_file_if_exists(note_path);
      (void)remove_file_if_exists(folder_note);
    }
    return app_text("Kept {}: it is a link or another kind of file, not the one {} wrote.",
                    {display_path(catalog, dirs.home), kProduct});
  }
  const auto note = read_user_file(note_path);
  const auto bytes = read_user_file(catalog);
  // Without the catalog, the folder an untick left for it goes as the connect's record would
  // have taken it.
  const auto forget_notes = [&] {
    if (note_later) return;
    (void)remove_file_if_exists(note_path);
    if (auto folder = read_user_file(folder_note)) remove_created_folders(catalog, trimmed(*folder));
    (void)remove_file_if_exists(folder_note);
  };
  const auto remove_both = [&] {
    // Through the journal: a stop in a disconnect's change puts it back with config.toml.
    if (write_config_file_locked(job, connect_dir, "codex", catalog, std::nullopt)) forget_notes();
  };
  if (!bytes) {
    const CoreError& e = bytes.error();
    if (e.is_not_found()) {
      forget_notes();
      return std::nullopt;
    }
    const std::string why = e.is(ErrorKind::Io) ? e.io_code().message() : e.detail();
    return app_text("Kept {}: it couldn't be read ({}).", {display_path(catalog, dirs.home), why});
  }
  if (!note) {
    remove_both();
    return std::nullopt;
  }
  if (sha256_hex(*bytes) == trimmed(*note)) {
    remove_both();
    return std::nullopt;
  }
  return app_text("Kept {}: it was changed after {} wrote it.", {display_path(catalog, dirs.home), kProduct});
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
    if (auto noted = read_user_file(folder_note)) made = fs::path(trimmed(*noted));
  auto change = prepare_app_change(job, connect_dir, "codex", "codex", {config, catalog});
  if (!change) return fail(std::move(change).error());
  std::optional<CodexCatalog> written;
  if (!served.empty()) written = write_codex_catalog(job, dirs_, config, served, connect_dir, job_clock());
  std::optional<fs::path> catalog_setting;
  if (written) catalog_setting = written->path;
  auto edits = codex_connect_edits(base, served, options.model, catalog_setting);
  if (!edits) {
    auto left = undo_prepared_change(*change);
    (void)remove_file_if_exists(connect_dir / kCodexNextNoteName);
    return fail(classify_change_failure(edits.error(), left));
  }
  if (auto applied =
          apply_app_config_change(job, connect_dir, "codex", config, edits->edits, edits->model, std::nullopt);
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
  // kept copy of it its bytes back.
  auto listed = list_connected_apps(connect_dir);
  if (!listed) {
    (void)undo_prepared_change(*change);
    return fail(std::move(listed).error());
  }
  const ConnectedApp* record = nullptr;
  for (const auto& app : *listed)
    if (app.tool == "codex" && !record) record = &app;
  // Only the top of a large file is read for the model it names.
  std::optional<std::string> last_model;
  if (record &&
      top_level_string(record->record.written, config, "model_provider") == std::optional<std::string>(kProvider))
    last_model = top_level_string(record->record.written, config, "model");

  auto report = put_back_app_config(job, connect_dir, *this, config, dirs_.home);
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
  std::optional<std::string> own_model;
  if (auto text = read_file_if_exists(config); text && *text)
    own_model = top_level_string(**text, config, "model");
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
  // every one reads it; the settings then name it as the connect's do. A preview is no job: Codex
  // runs within its own limit.
  std::optional<BuiltCatalog> built;
  if (!target.served.empty()) {
    const QueryHome query_home = QueryHome::temporary();
    built = build_codex_catalog(JobContext{}, dirs_, target.served, query_home, job_clock());
    if (built && !codex_reads_catalog(JobContext{}, *built, query_home, job_clock())) built.reset();
  }
  auto edits = built ? codex_connect_edits(base, target.served, options.model, catalog) : std::move(checked);
  if (!edits) return fail(std::move(edits).error());
  auto text = render_app_config(edits->edits, config);
  if (!text) return fail(std::move(text).error());
  Preview preview;
  preview.files.push_back({config.string(), std::move(*text)});
  if (built) preview.files.push_back({catalog.string(), std::move(built->text)});
  preview.notes = std::move(edits->notes);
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
  return std::make_shared<CodexIntegration>(env.setup.dirs, env.inspector, env.clock, env.setup.api_base);
}

}  // namespace vurn_core::connect::apps::codex
