#include "core/connect/apps/claude_code/claude_code.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/connect/app_text.hpp"
#include "core/connect/apps.hpp"
#include "core/connect/apps/claude_code/entry.hpp"
#include "core/connect/change.hpp"
#include "core/connect/config_write.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/records.hpp"
#include "core/connect/session_memo.hpp"
#include "core/connect/waiting.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/user_file.hpp"
#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/runtime/process.hpp"

namespace vurn_core::connect::apps::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "Tessaryn Vurn";
constexpr auto kAgentsLimit = std::chrono::seconds(15);
constexpr std::uint32_t kSmallContext = 32768;
constexpr std::uint32_t kPickerContext = 65536;
constexpr const char* kWebService = "claude.ai";

enum class ReadState { Missing, Failed, Read };
// Failed carries the whole text for a person, the path in it.
std::pair<ReadState, std::string> read_file(const fs::path& path) {
  auto text = read_user_file(path);
  if (text) return {ReadState::Read, std::move(*text)};
  const CoreError& e = text.error();
  if (e.is_not_found()) return {ReadState::Missing, {}};
  if (!e.is(ErrorKind::Io)) return {ReadState::Failed, e.detail()};
  return {ReadState::Failed, path.string() + ": " + e.io_code().message()};
}

std::string description_of(const OfferedModel& m) {
  return served_on_device(m) ? "On this device" : "Routed by policy";
}

std::vector<const OfferedModel*> kept_models(std::span<const OfferedModel> served, std::string_view model,
                                             const std::optional<std::string>& pick) {
  std::vector<const OfferedModel*> kept;
  for (const OfferedModel* m : rank_offered_models(served)) {
    if (m->name == model || (pick && m->name == *pick) || (m->context && *m->context >= kPickerContext))
      kept.push_back(m);
  }
  return kept;
}

const json::Value* env_of(const json::Value& doc) {
  const json::Value* env = doc.is_object() ? doc.find("env") : nullptr;
  return env && env->is_object() ? env : nullptr;
}

// A single-quoted word for a POSIX shell.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

bool plain_word(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || a.lexically_normal() == b.lexically_normal();
}

// Memo entries hold each session as its compact JSON text, so that a listing read back from the
// memo is the listing stored.
std::vector<std::string> memo_form(const std::vector<ClaudeSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) {
    json::Value v = json::Value::object();
    if (s.session_id) v["sessionId"] = json::Value(*s.session_id);
    if (s.pid) v["pid"] = json::Value(std::uint64_t{*s.pid});
    if (s.name) v["name"] = json::Value(*s.name);
    if (s.cwd) v["cwd"] = json::Value(*s.cwd);
    if (s.kind) v["kind"] = json::Value(*s.kind);
    out.push_back(json::write_compact(v));
  }
  return out;
}

}  // namespace

Result<ClaudeSession, json::Error> read_json(const json::Value& v, json::Tag<ClaudeSession>) {
  json::RecordReader r(v, "Session", json::Form::ObjectOnly);
  ClaudeSession s;
  s.session_id = r.optional<std::string>("sessionId");
  s.pid = r.optional<std::uint32_t>("pid");
  s.name = r.optional<std::string>("name");
  s.cwd = r.optional<std::string>("cwd");
  s.kind = r.optional<std::string>("kind");
  return r.result(std::move(s));
}

// ---- Settings --------------------------------------------------------------------------------

std::optional<fs::path> claude_settings_path(const UserDirs& dirs) {
  if (dirs.claude_config_dir && !dirs.claude_config_dir->empty()) return *dirs.claude_config_dir / "settings.json";
  if (!dirs.home) return std::nullopt;
  return *dirs.home / ".claude" / "settings.json";
}

std::string claude_gateway_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<json::Value> read_settings_document(const fs::path& path) {
  auto [state, text] = read_file(path);
  if (state != ReadState::Read) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<std::string> user_model_pick(const json::Value* document, std::span<const OfferedModel> served) {
  if (!document) return std::nullopt;
  auto model = string_at(*document, {"model"});
  if (!model || !find_offered(served, *model)) return std::nullopt;
  return model;
}

std::optional<std::string> claude_context_note(const OfferedModel& model) {
  const std::uint64_t n = model.context ? *model.context : kSmallContext;
  const std::string head = app_text("{} has {} of context", {model.name, kilo_tokens(n)});
  if (n < 65536)
    return app_text("{}; Claude Code needs {} or more. Raise it in the model's settings.", {head, "64K"});
  if (n < 131072)
    return app_text(
        "{}; Claude Code works best with {} or more: a long session compacts sooner, and an open one at once when "
        "it "
        "switches to this model. Raise it in the model's settings if it fits.",
        {head, "128K"});
  return std::nullopt;
}

void write_model_picker_options(json::Writer& w, std::span<const OfferedModel* const> kept) {
  w.begin_array();
  for (const OfferedModel* m : kept) {
    w.begin_object().member("model", m->name).member("label", route_label(*m));
    w.member("description", description_of(*m)).end_object();
  }
  w.end_array();
}

std::vector<KeyEdit> claude_code_settings_entries(std::string_view base_url, std::span<const OfferedModel> served,
                                                  std::string_view model, const std::optional<std::string>& pick) {
  const auto kept = kept_models(served, model, pick);
  std::uint64_t context = kSmallContext;
  if (!kept.empty()) {
    context = UINT64_MAX;
    for (const OfferedModel* m : kept)
      context = std::min<std::uint64_t>(context, m->context ? *m->context : kSmallContext);
  }
  const std::uint64_t output = std::min<std::uint64_t>(context / 4, 32768);
  std::vector<KeyEdit> e;
  const auto env = [&](std::string key, json::Value value) {
    e.push_back({{"env", std::move(key)}, std::move(value)});
  };
  env("ANTHROPIC_BASE_URL", json::Value(base_url));
  env("ANTHROPIC_AUTH_TOKEN", json::Value(claude_desktop::kClaudeGatewayPlaceholderKey));
  env("ANTHROPIC_DEFAULT_MODEL", json::Value(model));
  static constexpr const char* kTiers[] = {"HAIKU", "SONNET", "OPUS", "FABLE"};
  for (const char* tier : kTiers) env(app_text("ANTHROPIC_DEFAULT_{}_MODEL", {tier}), json::Value(model));
  if (const OfferedModel* m = find_offered(served, model)) {
    for (const char* tier : kTiers)
      env(app_text("ANTHROPIC_DEFAULT_{}_MODEL_NAME", {tier}), json::Value(route_label(*m)));
    for (const char* tier : kTiers)
      env(app_text("ANTHROPIC_DEFAULT_{}_MODEL_DESCRIPTION", {tier}), json::Value(description_of(*m)));
  }
  for (const char* cleared : {"ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "CLAUDE_CODE_USE_BEDROCK",
                              "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"})
    env(cleared, json::Value(""));
  env("CLAUDE_CODE_MAX_CONTEXT_TOKENS", json::Value(std::to_string(context)));
  env("CLAUDE_CODE_MAX_OUTPUT_TOKENS", json::Value(std::to_string(output)));
  env("DISABLE_TELEMETRY", json::Value("1"));
  env("DISABLE_ERROR_REPORTING", json::Value("1"));
  env("CLAUDE_CODE_AUTO_MODE_SERVER", json::Value("0"));
  json::Value picker;
  json::Writer w(picker);
  w.begin_object().key("options");
  write_model_picker_options(w, kept);
  w.member("replaceBuiltInOptions", true).end_object();
  e.push_back({{"modelPicker"}, std::move(picker)});
  return e;
}

Result<ClaudeCodeChange, CoreError> build_claude_code_change(std::string_view base_url,
                                                             std::span<const OfferedModel> served,
                                                             const std::optional<std::string>& asked,
                                                             const std::optional<std::string>& pick) {
  auto model = resolve_app_model(served, asked);
  if (!model) return fail(std::move(model).error());
  ClaudeCodeChange out;
  out.model = *model;
  for (const OfferedModel& m : served)
    if (m.name == out.model)
      if (auto note = claude_context_note(m)) out.notes.push_back(*note);
  out.entries = claude_code_settings_entries(base_url, served, out.model, pick);
  return out;
}

bool is_claude_code_document(const json::Value& document) {
  const json::Value* env = env_of(document);
  return env && env->contains("ANTHROPIC_BASE_URL");
}

std::optional<std::vector<KeyEdit>> rebuild_claude_code_entries(const json::Value& written,
                                                                const json::Value& current,
                                                                std::span<const OfferedModel> served,
                                                                const std::optional<std::string>& asked) {
  auto base = string_at(written, {"env", "ANTHROPIC_BASE_URL"});
  if (!base || !env_of(written)) return std::nullopt;
  auto previous = string_at(written, {"env", "ANTHROPIC_DEFAULT_MODEL"});
  auto model = choose_app_model(served, asked, previous);
  if (!model) return std::nullopt;
  return claude_code_settings_entries(*base, served, *model, user_model_pick(&current, served));
}

bool offered_model_names_contain(const json::Value& written, std::string_view name) {
  if (string_at(written, {"env", "ANTHROPIC_DEFAULT_MODEL"}) == std::optional<std::string>(name)) return true;
  const json::Value* options = value_at(written, {"modelPicker", "options"});
  if (!options || !options->is_array()) return false;
  for (const json::Value& o : options->elements())
    if (o.is_object())
      if (const json::Value* m = o.find("model"); m && m->is_string() && m->as_string() == name) return true;
  return false;
}

Result<bool, CoreError> restore_claude_code_settings(const JobContext& job, const fs::path& connect_dir,
                                                     const fs::path& settings) {
  const fs::path record_path = record_file_path(connect_dir, "claude", settings);
  std::optional<Record> record;
  {
    auto [state, text] = read_file(record_path);
    if (state == ReadState::Failed) return fail(CoreError::io(std::make_error_code(std::errc::io_error), text));
    if (state == ReadState::Read) {
      auto parsed = parse_connect_file<Record>(text, connect_dir);
      if (!parsed) return fail(CoreError::json(parsed.error().text()));
      record = std::move(*parsed);
    }
  }
  // The undo and the repair of `model` are one change: a stop between them undoes both.
  auto change = prepare_app_change(job, connect_dir, "claude", "claude-code", {settings});
  if (!change) return fail(std::move(change).error());
  const auto give_up = [&](CoreError error) -> Result<bool, CoreError> {
    auto left = undo_prepared_change(*change);
    return fail(classify_change_failure(error, left));
  };
  if (auto undone = undo_app_records(job, connect_dir, "claude", settings); !undone)
    return give_up(undone.error());
  if (!record) {
    finish_prepared_change(*change);
    return false;
  }
  auto [state, text] = read_file(settings);
  if (state == ReadState::Failed) return give_up(CoreError::io(std::make_error_code(std::errc::io_error), text));
  std::optional<json::Value> doc;
  if (state == ReadState::Read)
    if (auto parsed = json::parse(text); parsed && parsed->is_object()) doc = std::move(*parsed);
  std::optional<std::string> model = doc ? string_at(*doc, {"model"}) : std::nullopt;
  if (model) {
    auto written = json::parse(record->written);
    const json::Value empty = json::Value::object();
    if (!offered_model_names_contain(written ? *written : empty, *model)) model.reset();
  }
  if (!model) {
    finish_prepared_change(*change);
    return true;
  }
  std::optional<json::Value> before;
  if (record->original)
    if (auto parsed = json::parse(*record->original); parsed && parsed->is_object()) before = std::move(*parsed);
  const json::Value* original_model = before ? before->find("model") : nullptr;
  if (original_model)
    doc->set("model", *original_model);
  else
    doc->erase("model");
  if (auto w = write_app_config_file(settings, pretty_json_text(*doc), Expect::exactly(text)); !w)
    return give_up(w.error());
  finish_prepared_change(*change);
  return true;
}

// ---- Sessions --------------------------------------------------------------------------------

Result<std::vector<ClaudeSession>, CoreError> parse_claude_sessions(std::string_view output) {
  auto list = json::read_text<std::vector<ClaudeSession>>(output);
  if (!list) return fail(CoreError::json(list.error().text()));
  return std::move(*list);
}

std::optional<std::string> session_resume_command(const ClaudeSession& session,
                                                  const std::optional<fs::path>& home) {
  if (!session.session_id) return std::nullopt;
  // The id comes from another program: quoted unless it is a plain word.
  const std::string id = plain_word(*session.session_id) ? *session.session_id : shell_quote(*session.session_id);
  if (!session.cwd) return app_text("claude --resume {}", {id});
  const std::string shown = display_path(fs::path(*session.cwd), home);
  std::string folder;
  if (shown == "~" || shown == "~/")
    folder = "~";
  else if (shown.starts_with("~/"))
    folder = "~/" + shell_quote(std::string_view(shown).substr(2));
  else
    folder = shell_quote(shown);
  return app_text("cd {}{} claude --resume {}", {folder, " &&", id});
}

std::string session_label(const ClaudeSession& session, const std::optional<fs::path>& home) {
  std::string label;
  if (session.name)
    label = *session.name;
  else if (session.session_id)
    label = *session.session_id;
  else if (session.pid)
    label = app_text("a session (process {})", {std::to_string(*session.pid)});
  else
    label = "a session";
  if (session.cwd) label = app_text("{} in {}", {label, display_path(fs::path(*session.cwd), home)});
  return label;
}

void add_open_sessions_warning(const ClaudeSessions& listing, ChangeReport& report,
                               const std::optional<fs::path>& home) {
  if (listing && listing->empty()) return;
  report.notes.push_back(kOpenSessionsText);
  if (!listing) return;
  for (const auto& s : *listing)
    if (auto command = session_resume_command(s, home))
      report.notes.push_back(app_text("To pick {} up again: {}", {session_label(s, home), *command}));
}

bool is_claude_code_process_name(std::string_view name) {
  if (name.ends_with(".exe")) name.remove_suffix(4);
  if (name.empty()) return false;
  if (ascii_iequals(name, "claude")) return true;
  bool dot = false;
  for (char c : name) {
    if (c == '.')
      dot = true;
    else if (c < '0' || c > '9')
      return false;
  }
  return dot;
}

bool is_claude_program_path(std::string_view first_argument) {
  const auto cut = first_argument.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? first_argument : first_argument.substr(cut + 1);
  if (last.size() == 10 && last.ends_with(".exe")) last.remove_suffix(4);
  return last.size() == 6 && ascii_iequals(last, "claude");
}

std::optional<fs::path> ClaudeIntegration::find_claude_command() const {
  return search_executable_dirs(dirs_, {"claude"}, {".local/bin", ".claude/local", "AppData/Roaming/npm"});
}

ClaudeSessions ClaudeIntegration::list_claude_sessions(const JobContext& job,
                                                       const std::optional<fs::path>& folder) const {
  const std::string key = folder ? folder->string() : std::string("none");
  if (ClaudeSessionsMemo* memo = job.sessions) {
    if (auto hit = memo->find(key); hit != memo->end()) {
      if (!hit->second) return std::nullopt;
      std::vector<ClaudeSession> sessions;
      for (const auto& text : *hit->second)
        if (auto one = json::read_text<ClaudeSession>(text)) sessions.push_back(std::move(*one));
      return sessions;
    }
  }
  ClaudeSessions listing;
  if (auto program = find_claude_command()) {
    runtime::process::Command command(program->string(), {"agents", "--json"});
    if (folder) {
      if (dirs_.home && same_folder(*folder, *dirs_.home / ".claude"))
        command.env_remove.push_back("CLAUDE_CONFIG_DIR");
      else
        command.env.emplace_back("CLAUDE_CONFIG_DIR", folder->string());
    }
    const ChildLimit limit = job_child_limit(job, job_clock());
    auto out = runtime::process::run_with_timeout(command, kAgentsLimit, *limit.clock, limit.deadline);
    if (out && out->exited && out->code == 0) {
      std::string text = out->stdout;
      if (json::find_invalid_utf8(text) != std::string::npos) text = lossy_utf8(text);
      if (auto parsed = parse_claude_sessions(text)) listing = std::move(*parsed);
    }
  }
  state_.claude_sessions.note(!listing, job_clock().now());
  if (ClaudeSessionsMemo* memo = job.sessions) {
    if (listing)
      (*memo)[key] = memo_form(*listing);
    else
      (*memo)[key] = std::nullopt;
  }
  return listing;
}

bool ClaudeIntegration::claude_sessions_probe_failed(const JobContext& job) const {
  if (!find_claude_command()) return false;
  if (auto recent = state_.claude_sessions.failed_within(job_clock().now(), std::chrono::seconds(30)))
    return *recent;
  return !list_claude_sessions(job, std::nullopt);
}

ClaudeSessions ClaudeIntegration::claude_sessions_for_folders(const JobContext& job,
                                                              const std::vector<std::string>& folders) const {
  if (folders.empty()) return list_claude_sessions(job, std::nullopt);
  std::vector<ClaudeSession> all;
  for (const auto& f : folders) {
    auto one = list_claude_sessions(job, fs::path(f));
    if (!one) return std::nullopt;
    for (auto& s : *one) all.push_back(std::move(s));
  }
  return all;
}

std::vector<std::string> ClaudeIntegration::claude_code_folders(const fs::path& connect_dir) const {
  std::vector<std::string> folders;
  if (auto listed = list_connected_apps(connect_dir)) {
    for (const auto& app : *listed) {
      if (app.tool != "claude" || !is_claude_code_document(app.written())) continue;
      const fs::path parent = app.path.parent_path();
      if (!app.path.has_parent_path() || parent.empty()) continue;
      const std::string text = parent.string();
      if (json::find_invalid_utf8(text) != std::string::npos) continue;
      folders.push_back(text);
    }
  }
  for (const auto& p : read_pending_changes(connect_dir))
    if (p.tool == "claude" && p.part == std::optional<std::string>("code") && p.dir) folders.push_back(*p.dir);
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

bool ClaudeIntegration::no_claude_code_session_open(const JobContext& job, const fs::path& connect_dir) const {
  auto listing = claude_sessions_for_folders(job, claude_code_folders(connect_dir));
  return listing && listing->empty();
}

void ClaudeIntegration::add_sessions_unknown_note(const JobContext& job, ChangeReport& report) const {
  if (claude_sessions_probe_failed(job)) report.notes.push_back(app_text("{}.", {kClaudeSessionsUnknownText}));
}

// ---- Integration -----------------------------------------------------------------------------

bool ClaudeIntegration::is_installed() const { return find_claude_command().has_value() || desktop_present(); }

std::string ClaudeIntegration::config_location(const std::optional<std::string>&) const {
  auto settings = claude_settings_path(dirs_);
  if (!settings) return "Claude Desktop's third-party profile";
  return app_text("{}, and Claude Desktop's third-party profile", {display_path(*settings, dirs_.home)});
}

std::string ClaudeIntegration::describe_files(const std::vector<Record>& records,
                                              const std::optional<std::string>& project) const {
  if (records.empty()) return config_location(project);
  std::vector<std::string> texts;
  bool desktop = false;
  for (const auto& r : records) {
    auto doc = json::parse(r.written);
    if (doc && is_claude_code_document(*doc))
      texts.push_back(display_path(fs::path(r.path), dirs_.home));
    else
      desktop = true;
  }
  if (desktop) texts.push_back("Claude Desktop's third-party profile");
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", and " : "") + texts[i];
  return out;
}

std::optional<std::string> ClaudeIntegration::part_only_label(const std::vector<std::string>& parts) const {
  if (parts.size() != 1) return std::nullopt;
  if (parts.front() == "code" && desktop_present()) return std::string("Claude Code only");
  if (parts.front() == "desktop" && find_claude_command()) return std::string("Claude Desktop only");
  return std::nullopt;
}

std::vector<std::uint32_t> ClaudeIntegration::running_pids() const {
  std::vector<std::uint32_t> pids;
  for (const auto& m : inspector_.matching_processes(is_claude_code_process_name, is_claude_program_path))
    pids.push_back(m.pid);
  if (desktop_)
    for (auto pid : desktop_->running_pids()) pids.push_back(pid);
  return pids;
}

bool ClaudeIntegration::is_running() const { return !running_pids().empty(); }

std::optional<std::string> ClaudeIntegration::configured_model(const json::Value& document) const {
  return string_at(document, {"env", "ANTHROPIC_DEFAULT_MODEL"});
}

std::optional<std::string> ClaudeIntegration::part_of_document(const json::Value& document) const {
  return std::string(is_claude_code_document(document) ? "code" : "desktop");
}

bool ClaudeIntegration::part_closed_for(const JobContext& job, const fs::path&, std::string_view part,
                                        const fs::path& settings_file) const {
  if (part == "code") {
    if (!find_claude_command()) return true;
    auto listing = list_claude_sessions(job, settings_file.parent_path());
    return listing && listing->empty();
  }
  if (part == "desktop") return !desktop_running(job);
  return true;
}

bool ClaudeIntegration::part_closed(const JobContext& job, const fs::path& connect_dir,
                                    const std::optional<std::string>& part) const {
  if (part == std::optional<std::string>("desktop")) return !desktop_running(job);
  if (part == std::optional<std::string>("code")) return no_claude_code_session_open(job, connect_dir);
  return true;
}

std::chrono::seconds ClaudeIntegration::recheck_interval(const std::optional<std::string>& part) const {
  return part == std::optional<std::string>("code") ? std::chrono::seconds(15) : std::chrono::seconds(5);
}

std::string ClaudeIntegration::part_display_name(std::string_view part) const {
  return part == "code" ? "Claude Code" : "Claude Desktop";
}

std::string ClaudeIntegration::connected_text(const std::optional<std::string>& model,
                                              const std::vector<OfferedModel>* served,
                                              const std::map<std::string, std::string>& labels) const {
  if (model || !served) return Integration::connected_text(model, served, labels);
  const auto ranked = rank_offered_models(*served);
  if (ranked.empty()) return "Connected · lists models once one serves";
  std::string names;
  for (std::size_t i = 0; i < ranked.size() && i < 5; ++i) names += (i ? ", " : "") + ranked[i]->name;
  return app_text("Connected · {}", {names});
}

Result<bool, CoreError> ClaudeIntegration::claude_desktop_connected(const fs::path& connect_dir) const {
  auto listed = list_connected_apps(connect_dir);
  if (!listed) return fail(std::move(listed).error());
  for (const auto& app : *listed)
    if (app.tool == "claude" && !is_claude_code_document(app.written())) return true;
  return false;
}

Result<void, CoreError> ClaudeIntegration::record_waiting(const JobContext& job, const fs::path& connect_dir,
                                                          std::string part, PendingChange change,
                                                          std::optional<std::string> dir) const {
  return record_pending_change(
      job, connect_dir, state_.changes,
      pending_with_dir(new_pending_for_part("claude", std::move(part), std::move(change), job_clock()),
                       std::move(dir)));
}

std::string ClaudeIntegration::waiting_model_label(const std::vector<OfferedModel>& served,
                                                   const std::optional<std::string>& model) const {
  auto resolved = resolve_app_model(served, model);
  std::string name = resolved ? *resolved : std::string();
  if (const OfferedModel* m = find_offered(served, name)) return route_label(*m);
  return name;
}

std::string ClaudeIntegration::claude_code_waiting_text(const std::vector<OfferedModel>& served,
                                                        const std::optional<std::string>& model) const {
  if (served.empty())
    return app_text("Claude Code switches to {} once a model serves and no Claude Code session is open",
                    {kProduct});
  if (!model)
    return app_text(
        "Claude Code switches to {} once no Claude Code session is open, on the best model serving then",
        {kProduct});
  if (find_offered(served, *model))
    return app_text("Claude Code switches to {} once no Claude Code session is open",
                    {waiting_model_label(served, model)});
  return app_text("Claude Code switches to {} once no Claude Code session is open, but {} isn't serving now",
                  {*model, *model});
}

std::string ClaudeIntegration::waiting_change_text(const Pending& pending,
                                                   const std::vector<OfferedModel>& served) const {
  const auto& change = pending.change;
  if (pending.part == std::optional<std::string>("desktop")) {
    switch (change.kind) {
      case PendingChange::Kind::Disconnect: return "Claude Desktop goes back to its own setup once you quit it";
      case PendingChange::Kind::Update:
        return "Claude Desktop lists the models serving now once you quit and reopen it";
      case PendingChange::Kind::Connect: break;
    }
    bool connected = false;
    if (connect_dir_)
      if (auto c = claude_desktop_connected(*connect_dir_)) connected = *c;
    if (!connected)
      return app_text("Claude Desktop switches to {} once you quit it, from its menu or tray", {kProduct});
    if (served.empty()) return "Claude Desktop takes up the change once you quit it, from its menu or tray";
    if (change.model && !find_offered(served, *change.model))
      return app_text(
          "Claude Desktop switches to {} once you quit it, from its menu or tray, but {} isn't serving now",
          {*change.model, *change.model});
    return app_text("Claude Desktop switches to {} once you quit it, from its menu or tray",
                    {waiting_model_label(served, change.model)});
  }
  std::string text;
  switch (change.kind) {
    case PendingChange::Kind::Disconnect:
      text = app_text(
          "Disconnect pending. Close all Claude Code sessions to apply; new sessions still use {} until then",
          {kProduct});
      break;
    case PendingChange::Kind::Update:
      text = "Claude Code takes up the models serving now once no Claude Code session is open";
      break;
    case PendingChange::Kind::Connect: text = claude_code_waiting_text(served, change.model); break;
  }
  // The lists ask for this outside any job: the probe lists the sessions within its own limit.
  if (claude_sessions_probe_failed(JobContext{})) text = app_text("{}. {}", {text, kClaudeSessionsUnknownText});
  return text;
}

Result<void, CoreError> ClaudeIntegration::apply_claude_code_now(
    const JobContext& job, const fs::path& connect_dir, const std::vector<OfferedModel>& served,
    const std::optional<std::string>& asked, const fs::path& settings, ChangeReport& report) const {
  const auto doc = read_settings_document(settings);
  auto change = build_claude_code_change(base_url_, served, asked, user_model_pick(doc ? &*doc : nullptr, served));
  if (!change) return fail(std::move(change).error());
  if (auto applied = apply_app_config_change(job, connect_dir, "claude", settings, change->entries, change->model,
                                             std::nullopt);
      !applied)
    return applied;
  report.lines.push_back(
      app_text("Claude Code uses {} now, in the terminal and editors, with your own setup, memory and sessions.",
               {kProduct}));
  if (served.size() < 2)
    report.lines.push_back(app_text("Model: {}.", {change->model}));
  else
    report.lines.push_back(
        app_text("Default model: {}; /model in Claude Code lists the others.", {change->model}));
  report.later_lines.push_back(
      app_text("New Claude Code sessions use {}.", {waiting_model_label(served, change->model)}));
  for (auto& n : change->notes) report.notes.push_back(std::move(n));
  return {};
}

Result<void, CoreError> ClaudeIntegration::restore_all_claude_code(const JobContext& job,
                                                                   const fs::path& connect_dir,
                                                                   ChangeReport& report) const {
  auto listed = list_connected_apps(connect_dir);
  if (!listed) return fail(std::move(listed).error());
  for (const auto& app : *listed) {
    if (app.tool != "claude" || !is_claude_code_document(app.written())) continue;
    auto found = restore_claude_code_settings(job, connect_dir, app.path);
    if (!found) return fail(std::move(found).error());
    if (*found)
      report.lines.push_back(
          app_text("Claude Code is back on its own settings in {}.", {display_path(app.path, dirs_.home)}));
  }
  return {};
}

Result<void, CoreError> ClaudeIntegration::apply_claude_desktop_now(const JobContext& job,
                                                                    const fs::path& connect_dir,
                                                                    const std::vector<OfferedModel>& served,
                                                                    ChangeReport& report) const {
  if (!desktop_) return fail(CoreError::other("Claude Desktop isn't on this computer"));
  if (auto applied = desktop_->apply(job, connect_dir, base_url_, served); !applied) return applied;
  report.lines.push_back(app_text("Claude Desktop opens in its third-party mode, on {}.", {kProduct}));
  const auto ranked = rank_offered_models(served);
  if (ranked.empty()) {
    report.lines.push_back("No language model is serving yet; Claude Desktop lists them once one does.");
  } else if (ranked.size() == 1) {
    report.lines.push_back(app_text("Claude Desktop's model: {}.", {ranked.front()->name}));
  } else {
    std::string next;
    for (std::size_t i = 1; i < ranked.size() && i < 5; ++i) next += (i > 1 ? ", " : "") + ranked[i]->name;
    report.lines.push_back(
        app_text("Claude Desktop's models: {} (the default), {}.", {ranked.front()->name, next}));
  }
  if (ranked.size() > 5)
    report.lines.push_back(app_text("Claude Desktop shows {} models at most; {} more serve here.",
                                    {"5", std::to_string(ranked.size() - 5)}));
  report.lines.push_back(app_text(
      "Your {} chats come back when you disconnect Claude, or with the regular sign-in in Claude Desktop.",
      {kWebService}));
  report.later_lines.push_back(app_text("Claude Desktop uses {} when it next opens.", {kProduct}));
  return {};
}

Result<void, CoreError> ClaudeIntegration::restore_claude_desktop_now(const JobContext& job,
                                                                      const fs::path& connect_dir,
                                                                      ChangeReport& report) const {
  if (!desktop_ || !desktop_->paths()) return fail(CoreError::other("no home folder"));
  auto left = desktop_->remove(job, connect_dir);
  if (!left) return fail(std::move(left).error());
  if (!left->empty()) {
    std::string parts;
    for (const auto& [path, error] : *left)
      parts += (parts.empty() ? "" : "; ") +
               app_text("couldn't restore {}: {}", {display_path(path, dirs_.home), error});
    return fail(CoreError::app_change("config_write_failed",
                                      app_text("Claude Desktop couldn't be fully switched back ({})", {parts})));
  }
  report.lines.push_back("Claude Desktop is back to its regular sign-in.");
  if (desktop_running(job))
    report.warnings.push_back(app_text(
        "Claude Desktop is open, and saves its own settings when it quits; if it still opens on {}, choose the "
        "regular sign-in in Claude Desktop.",
        {kProduct}));
  return {};
}

Result<ChangeReport, CoreError> ClaudeIntegration::connect_claude_parts(
    const JobContext& job, const fs::path& connect_dir, const std::vector<OfferedModel>& served,
    const std::optional<std::string>& asked, const std::optional<fs::path>& settings, bool desktop_wanted) const {
  ChangeReport report;
  bool code_now = false;
  std::optional<std::string> folder;
  if (settings) {
    folder = settings->parent_path().string();
    if (!find_claude_command()) {
      code_now = true;
    } else {
      auto listing = list_claude_sessions(job, settings->parent_path());
      code_now = listing && listing->empty();
    }
    if (code_now)
      if (auto checked = resolve_app_model(served, asked); !checked) return fail(std::move(checked).error());
  }

  std::optional<PreparedChange> prepared;
  const auto stop = [&](CoreError error) -> Result<ChangeReport, CoreError> {
    if (prepared) return fail(classify_change_failure(error, undo_prepared_change(*prepared)));
    return fail(std::move(error));
  };

  if (desktop_wanted && desktop_) {
    if (auto cleared =
            clear_pending_change(job, connect_dir, state_.changes, "claude", std::string("desktop"), std::nullopt);
        !cleared)
      return fail(std::move(cleared).error());
    auto connected = claude_desktop_connected(connect_dir);
    if (!connected) return fail(std::move(connected).error());
    if (*connected && desktop_->current(base_url_, served)) {
      // Claude Desktop already holds what it would get.
    } else if (desktop_->running(job)) {
      if (auto r = record_waiting(job, connect_dir, "desktop", PendingChange::connect(std::nullopt), std::nullopt);
          !r)
        return fail(std::move(r).error());
      report.later_lines.push_back(
          app_text("Claude Desktop switches to {} once you quit it, from its menu or tray.", {kProduct}));
    } else {
      std::vector<fs::path> files;
      if (auto paths = desktop_->paths()) files = *paths;
      if (settings) files.push_back(*settings);
      if (!files.empty()) {
        auto change = prepare_app_change(job, connect_dir, "claude", "claude", files);
        if (!change) return fail(std::move(change).error());
        prepared.emplace(std::move(*change));
      }
      if (auto applied = apply_claude_desktop_now(job, connect_dir, served, report); !applied) {
        if (settings && desktop_->managed_settings_exist())
          report.warnings.push_back(app_text("Claude Desktop wasn't connected: {}", {applied.error().text()}));
        else
          return stop(applied.error());
      }
    }
  }

  if (settings) {
    if (auto cleared =
            clear_pending_change(job, connect_dir, state_.changes, "claude", std::string("code"), folder);
        !cleared)
      return stop(cleared.error());
    auto listed = list_connected_apps(connect_dir);
    if (!listed) return stop(listed.error());
    std::optional<std::string> previous;
    for (const auto& app : *listed) {
      if (app.tool != "claude" || !is_claude_code_document(app.written()) || app.state != AppState::Connected)
        continue;
      previous = string_at(app.written(), {"env", "ANTHROPIC_DEFAULT_MODEL"}).value_or(std::string());
      break;
    }
    if (code_now) {
      if (auto applied = apply_claude_code_now(job, connect_dir, served, asked, *settings, report); !applied)
        return stop(applied.error());
    } else if (previous && (!asked || *asked == *previous)) {
      report.lines.push_back(app_text("Claude Code stays on {}.", {kProduct}));
    } else {
      if (auto r = record_waiting(job, connect_dir, "code", PendingChange::connect(asked), folder); !r)
        return stop(r.error());
      report.later_lines.push_back(app_text("{}; until then, new sessions {}.",
                                            {claude_code_waiting_text(served, asked),
                                             previous ? "stay on the model they use now" : "use your own setup"}));
      add_sessions_unknown_note(job, report);
    }
  }
  if (prepared) finish_prepared_change(*prepared);
  return report;
}

Result<ChangeReport, CoreError> ClaudeIntegration::connect_integration(const JobContext& job,
                                                                       const fs::path& connect_dir,
                                                                       const std::vector<OfferedModel>& served,
                                                                       const ConnectOptions& options) const {
  std::optional<fs::path> settings;
  if (find_claude_command()) {
    settings = claude_settings_path(dirs_);
    if (!settings) return fail(CoreError::other("no home folder"));
  }
  const bool desktop = desktop_present();
  if (!settings && !desktop)
    return fail(
        CoreError::other(app_text("Claude isn't on this computer; get it from {}", {descriptor().download_page})));
  const auto saved = pending_changes_for_app(connect_dir, "claude");
  auto report = connect_claude_parts(job, connect_dir, served, options.model, settings, desktop);
  if (!report) {
    if (auto back = restore_pending_changes(job, connect_dir, state_.changes, "claude", saved); !back)
      return fail(std::move(back).error());
    return report;
  }
  return report;
}

Result<ChangeReport, CoreError> ClaudeIntegration::disconnect_integration(const JobContext& job,
                                                                          const fs::path& connect_dir,
                                                                          const Projects&, bool force) const {
  auto cancelled = cancel_pending_change(job, connect_dir, state_.changes, "claude");
  if (!cancelled) return fail(std::move(cancelled).error());
  auto listed = list_connected_apps(connect_dir);
  if (!listed) return fail(std::move(listed).error());
  bool code = false, desktop = false;
  for (const auto& app : *listed) {
    if (app.tool != "claude") continue;
    (is_claude_code_document(app.written()) ? code : desktop) = true;
  }
  ChangeReport report;
  if (!code && !desktop) {
    report.lines.push_back(*cancelled ? "Cancelled Claude's waiting change; Claude isn't connected."
                                      : "Claude isn't connected.");
    return report;
  }
  if (code) {
    if (force) {
      auto listing = claude_sessions_for_folders(job, claude_code_folders(connect_dir));
      if (auto r = restore_all_claude_code(job, connect_dir, report); !r) return fail(std::move(r).error());
      add_open_sessions_warning(listing, report, dirs_.home);
    } else if (no_claude_code_session_open(job, connect_dir)) {
      if (auto r = restore_all_claude_code(job, connect_dir, report); !r) return fail(std::move(r).error());
    } else {
      if (auto r = record_waiting(job, connect_dir, "code", PendingChange::disconnect(), std::nullopt); !r)
        return fail(std::move(r).error());
      report.later_lines.push_back(app_text(
          "Disconnect pending. Close all Claude Code sessions to apply; new sessions still use {} until then.",
          {kProduct}));
      add_sessions_unknown_note(job, report);
    }
  }
  if (desktop) {
    if (force || !desktop_running(job)) {
      if (auto r = restore_claude_desktop_now(job, connect_dir, report); !r) return fail(std::move(r).error());
    } else {
      if (auto r = record_waiting(job, connect_dir, "desktop", PendingChange::disconnect(), std::nullopt); !r)
        return fail(std::move(r).error());
      report.later_lines.push_back(app_text(
          "Claude Desktop goes back to its own setup once you quit it; it stays on {} until then.", {kProduct}));
    }
  }
  return report;
}

Result<ChangeReport, CoreError> ClaudeIntegration::apply_waiting_change(const JobContext& job,
                                                                        const fs::path& connect_dir,
                                                                        const std::vector<OfferedModel>& served,
                                                                        const Pending& pending) const {
  ChangeReport report;
  if (!pending.part || (*pending.part != "code" && *pending.part != "desktop")) return report;
  if (pending.change.kind == PendingChange::Kind::Update) return report;
  const bool code = *pending.part == "code";
  Result<void, CoreError> done;
  if (pending.change.kind == PendingChange::Kind::Connect) {
    if (code) {
      std::optional<fs::path> settings;
      if (pending.dir)
        settings = fs::path(*pending.dir) / "settings.json";
      else
        settings = claude_settings_path(dirs_);
      if (!settings) return fail(CoreError::other("no home folder"));
      done = apply_claude_code_now(job, connect_dir, served, pending.change.model, *settings, report);
    } else {
      done = apply_claude_desktop_now(job, connect_dir, served, report);
    }
  } else {
    done = code ? restore_all_claude_code(job, connect_dir, report)
                : restore_claude_desktop_now(job, connect_dir, report);
  }
  if (!done) return fail(std::move(done).error());
  return report;
}

Result<ChangeReport, CoreError> ClaudeIntegration::retick_app(const JobContext& job, const fs::path& connect_dir,
                                                              const std::vector<OfferedModel>& served,
                                                              const ConnectOptions& options,
                                                              const std::vector<PausedFile>& files) const {
  if (files.empty()) return connect_integration(job, connect_dir, served, options);
  bool desktop = false;
  std::vector<fs::path> code_files;
  for (const auto& f : files) {
    if (f.part == std::optional<std::string>("desktop")) desktop = true;
    if (f.part == std::optional<std::string>("code")) code_files.emplace_back(f.path);
  }
  desktop = desktop && desktop_present();
  const auto saved = pending_changes_for_app(connect_dir, "claude");
  const auto undo_waiting = [&](CoreError error) -> Result<ChangeReport, CoreError> {
    if (auto back = restore_pending_changes(job, connect_dir, state_.changes, "claude", saved); !back)
      return fail(std::move(back).error());
    return fail(std::move(error));
  };
  if (code_files.empty()) {
    auto r = connect_claude_parts(job, connect_dir, served, options.model, std::nullopt, desktop);
    if (!r) return undo_waiting(r.error());
    return r;
  }
  Result<ChangeReport, CoreError> last = ChangeReport{};
  for (std::size_t i = 0; i < code_files.size(); ++i) {
    last = connect_claude_parts(job, connect_dir, served, options.model, code_files[i], desktop && i == 0);
    if (!last) return undo_waiting(last.error());
  }
  return last;
}

Result<void, CoreError> ClaudeIntegration::untick_app(const JobContext& job, const fs::path& connect_dir,
                                                      const Record& record) const {
  auto doc = json::parse(record.written);
  ChangeReport dropped;
  if (doc && is_claude_code_document(*doc)) {
    if (auto r = restore_all_claude_code(job, connect_dir, dropped); !r) return r;
    if (auto c =
            clear_pending_change(job, connect_dir, state_.changes, "claude", std::string("code"), std::nullopt);
        !c)
      return fail(std::move(c).error());
    return {};
  }
  if (desktop_running(job))
    return record_waiting(job, connect_dir, "desktop", PendingChange::disconnect(), std::nullopt);
  if (auto r = restore_claude_desktop_now(job, connect_dir, dropped); !r) return r;
  if (auto c =
          clear_pending_change(job, connect_dir, state_.changes, "claude", std::string("desktop"), std::nullopt);
      !c)
    return fail(std::move(c).error());
  return {};
}

Result<Preview, CoreError> ClaudeIntegration::preview_config(const PreviewTarget& target,
                                                             const ConnectOptions& options) const {
  auto settings = claude_settings_path(dirs_);
  if (!settings) return fail(CoreError::other("no home folder"));
  const auto doc = read_settings_document(*settings);
  auto change = build_claude_code_change(base_url_, target.served, options.model,
                                         user_model_pick(doc ? &*doc : nullptr, target.served));
  if (!change) return fail(std::move(change).error());
  auto text = render_app_config(change->entries, *settings);
  if (!text) return fail(std::move(text).error());
  Preview preview;
  preview.files.push_back({settings->string(), std::move(*text)});
  preview.notes = std::move(change->notes);
  if (desktop_present()) {
    auto desktop = desktop_->preview(base_url_, target.served);
    if (!desktop) return fail(std::move(desktop).error());
    for (auto& f : *desktop) preview.files.push_back(std::move(f));
  }
  return preview;
}

Result<std::optional<std::vector<KeyEdit>>, CoreError> ClaudeIntegration::rewrite_for_models(
    const JobContext& job, const fs::path&, const json::Value& written, const json::Value& current,
    const std::vector<OfferedModel>& served, std::optional<std::uint32_t>,
    const std::optional<std::string>& model) const {
  if (is_claude_code_document(written)) return rebuild_claude_code_entries(written, current, served, model);
  if (auto base = string_at(written, {"inferenceGatewayBaseUrl"}); base && desktop_)
    return desktop_->entries(*base, served);
  return std::optional<std::vector<KeyEdit>>{};
}

std::shared_ptr<const Integration> integration(const AppEnv& env) {
  return std::make_shared<ClaudeIntegration>(
      env.setup.dirs, env.inspector, env.clock, env.state, env.setup.gateway_port,
      std::make_shared<const claude_desktop::ClaudeDesktopProfileFiles>(env.setup.dirs, env.inspector),
      env.setup.connect_dir);
}

}  // namespace vurn_core::connect::apps::claude_code
