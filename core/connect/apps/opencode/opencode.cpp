#include "core/connect/apps/opencode/opencode.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/connect/app_text.hpp"
#include "core/connect/apps.hpp"
#include "core/connect/apps/opencode/entry.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/other_agent.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/user_file.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime/process.hpp"

namespace vurn_core::connect::apps::opencode {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "Tessaryn Vurn";
constexpr const char* kProvider = "tessaryn";
constexpr auto kVersionLimit = std::chrono::seconds(5);
const std::vector<std::string> kOpenCodeDirs = {".opencode/bin", ".bun/bin",    ".local/bin",
                                                "bin",           "scoop/shims", "AppData/Roaming/npm"};

std::optional<std::string> slurp(const fs::path& path) {
  auto text = read_user_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

json::Value provider_object(std::string_view base_url, std::span<const OfferedModel> served) {
  // A name offered twice keeps its first place and its last entry.
  json::Value models = json::Value::object();
  for (const OfferedModel& m : served) {
    const std::uint64_t window = m.context ? *m.context : 32768;
    std::string label = route_label(m);
    if (m.route == RouteKind::ByPolicy) label = app_text("{} (routed by policy)", {label});
    json::Writer(models[m.name])
        .begin_object()
        .member("name", label)
        .member("tool_call", m.tools != std::optional<bool>(false))
        .key("limit")
        .begin_object()
        .member("context", window)
        .member("output", std::min<std::uint64_t>(window / 4, 16384))
        .end_object()
        .end_object();
  }
  json::Value out;
  json::Writer w(out);
  w.begin_object().member("npm", "@ai-sdk/openai-compatible").member("name", kProduct).key("options");
  w.begin_object().member("baseURL", base_url).member("includeUsage", true).end_object();
  w.member("models", models).end_object();
  return out;
}

bool is_unicode_blank(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  if (c == 0xc2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xa0) {
      len = 2;
      return true;
    }
  }
  if (c == 0xe1 && s.substr(i, 3) == "\xe1\x9a\x80") {
    len = 3;
    return true;
  }
  if (c == 0xe2 && i + 2 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    const auto e = static_cast<unsigned char>(s[i + 2]);
    if ((d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) ||
        (d == 0x81 && e == 0x9f)) {
      len = 3;
      return true;
    }
  }
  if (c == 0xe3 && s.substr(i, 3) == "\xe3\x80\x80") {
    len = 3;
    return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> opencode_config_path(const UserDirs& dirs) {
  auto base = dirs.config_dir();
  if (!base) return std::nullopt;
  return *base / "opencode" / "opencode.json";
}

Result<fs::path, CoreError> opencode_config_for_project(const UserDirs& dirs,
                                                        const std::optional<std::string>& project) {
  if (project) {
    if (project->empty())
      return fail(
          CoreError::io(std::make_error_code(std::errc::invalid_argument), "cannot make an empty path absolute"));
    std::error_code ec;
    fs::path folder = fs::absolute(fs::path(*project), ec);
    if (ec) return fail(CoreError::io(ec));
    return folder / "opencode.json";
  }
  auto global = opencode_config_path(dirs);
  if (!global) return fail(CoreError::other("no home folder"));
  return *global;
}

std::vector<OfferedModel> prepare_opencode_models(std::span<const OfferedModel> offered,
                                                  const json::Value* existing,
                                                  std::optional<std::uint32_t> context) {
  std::vector<OfferedModel> out;
  out.reserve(offered.size());
  for (const OfferedModel& m : offered) {
    out.push_back(m);
    OfferedModel& r = out.back();
    if (!r.tools && existing && existing->is_object()) {
      if (const json::Value* entry = existing->find(r.name); entry && entry->is_object()) {
        if (const json::Value* flag = entry->find("tool_call"); flag && flag->is_bool()) r.tools = flag->as_bool();
      }
    }
    if (context) r.context = context;
  }
  return out;
}

std::vector<KeyEdit> opencode_config_edits(std::string_view base_url, std::span<const OfferedModel> served,
                                           std::string_view model) {
  const std::string name = app_text("{}/{}", {kProvider, model});
  std::vector<KeyEdit> edits;
  edits.push_back({{"provider", kProvider}, provider_object(base_url, served)});
  edits.push_back({{"model"}, json::Value(name)});
  edits.push_back({{"small_model"}, json::Value(name)});
  return edits;
}

Result<OpenCodeEdits, CoreError> opencode_connect_edits(std::string_view base_url,
                                                        std::span<const OfferedModel> served,
                                                        const std::optional<std::string>& requested,
                                                        std::optional<std::uint32_t> context) {
  auto model = resolve_app_model(served, requested);
  if (!model) return fail(std::move(model).error());
  const auto models = prepare_opencode_models(served, nullptr, context);
  OpenCodeEdits out;
  out.model = *model;
  for (const OfferedModel& m : models) {
    if (m.name != out.model) continue;
    if (!m.context)
      out.notes.push_back(app_text("{}'s context size is unknown; OpenCode assumes {}.", {m.name, "32K"}));
    else if (*m.context < 32768 && context)
      // The size is the one --context gave, at this connect or an earlier one of this file: the
      // model's own settings don't change it, and a connect without --context keeps it.
      out.notes.push_back(app_text(
          "OpenCode is told {} has {} of context, from --context {}; OpenCode needs {} or more. Connect again "
          "with --context {} or more, or disconnect OpenCode and connect it again without --context to use the "
          "model's own size.",
          {m.name, kilo_tokens(*m.context), std::to_string(*context), "32K", "32768"}));
    else if (*m.context < 32768)
      out.notes.push_back(
          app_text("{} has {} of context; OpenCode needs {} or more. Raise it in the model's settings.",
                   {m.name, kilo_tokens(*m.context), "32K"}));
  }
  out.edits = opencode_config_edits(base_url, models, out.model);
  return out;
}

std::optional<std::string> opencode_configured_model(const json::Value& document) {
  auto model = string_at(document, {"model"});
  const std::string prefix = app_text("{}/", {kProvider});
  if (!model || !model->starts_with(prefix)) return std::nullopt;
  return model->substr(prefix.size());
}

std::optional<std::vector<KeyEdit>> opencode_edits_for_models(const json::Value& written,
                                                              std::span<const OfferedModel> served,
                                                              std::optional<std::uint32_t> context,
                                                              const std::optional<std::string>& requested) {
  auto base = string_at(written, {"provider", kProvider, "options", "baseURL"});
  if (!base) return std::nullopt;
  auto model = choose_app_model(served, requested, opencode_configured_model(written));
  if (!model) return std::nullopt;
  const auto models =
      prepare_opencode_models(served, value_at(written, {"provider", kProvider, "models"}), context);
  return opencode_config_edits(*base, models, *model);
}

bool opencode_jsonc_text_sets_model(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t i = 0;
    std::size_t len = 0;
    while (i < line.size() && is_unicode_blank(line, i, len)) i += len;
    if (line.substr(i).starts_with("\"model\"")) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

std::optional<fs::path> opencode_jsonc_sets_model(const fs::path& config_path) {
  fs::path companion = config_path;
  companion.replace_extension("jsonc");
  auto text = slurp(companion);
  if (!text || json::find_invalid_utf8(*text) != std::string_view::npos) return std::nullopt;
  if (!opencode_jsonc_text_sets_model(*text)) return std::nullopt;
  return companion;
}

Result<OpenCodePlan, CoreError> plan_opencode_connect(const std::optional<fs::path>& connect_dir,
                                                      const fs::path& config_path,
                                                      std::span<const OfferedModel> served,
                                                      std::string_view api_base, const ConnectOptions& options) {
  std::optional<std::uint32_t> context = options.context;
  if (!context && connect_dir) {
    if (auto listed = list_connected_apps(*connect_dir)) {
      for (const auto& app : *listed)
        if (app.tool == "opencode" && same_lexical_path(app.path, config_path) && app.record.context) {
          context = app.record.context;
          break;
        }
    }
  }
  const std::string base = app_text("{}/v1", {api_base});
  auto edits = opencode_connect_edits(base, served, options.model, context);
  if (!edits) return fail(std::move(edits).error());
  return OpenCodePlan{std::move(edits->edits), std::move(edits->notes), std::move(edits->model), context};
}

std::optional<std::uint32_t> parse_major_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    if (is_unicode_blank(text, i, len)) {
      i += len;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_unicode_blank(text, end, len)) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    while (word.starts_with('v')) word.remove_prefix(1);
    word = word.substr(0, word.find('.'));
    if (word.empty() || word == "+" || word == "-") continue;
    if (word.starts_with('+')) word.remove_prefix(1);
    std::uint32_t major = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), major);
    if (ec != std::errc() || p != word.data() + word.size() || word.empty()) continue;
    return major;
  }
  return std::nullopt;
}

std::optional<fs::path> find_opencode_command(const UserDirs& dirs) {
  return search_executable_dirs(dirs, {"opencode"}, kOpenCodeDirs);
}

bool opencode_needs_reopen(const JobContext& job, const UserDirs& dirs, ProcessInspector& inspector,
                           runtime::Clock& clock) {
  static constexpr std::string_view kNames[] = {"opencode"};
  if (find_app_processes(inspector, kNames, std::nullopt).empty()) return false;
  auto program = find_opencode_command(dirs);
  if (!program) return true;
  const ChildLimit limit = job_child_limit(job, clock);
  auto out = runtime::process::run_with_timeout(runtime::process::Command(program->string(), {"--version"}),
                                                kVersionLimit, *limit.clock, limit.deadline);
  if (!out || !out->exited || out->code != 0) return true;
  auto major = parse_major_version(out->stdout);
  if (!major) major = parse_major_version(out->stderr);
  return !major || *major < 2;
}

// ---- Integration -----------------------------------------------------------------------------

bool OpenCodeIntegration::is_installed() const { return find_opencode_command(dirs_).has_value(); }

// Asked by the lists and the connect prompt, outside any job: `--version` runs within its own limit.
bool OpenCodeIntegration::is_running() const {
  return opencode_needs_reopen(JobContext{}, dirs_, inspector_, job_clock());
}

std::vector<std::uint32_t> OpenCodeIntegration::running_pids() const {
  static constexpr std::string_view kNames[] = {"opencode"};
  std::vector<std::uint32_t> pids;
  for (const auto& m : find_app_processes(inspector_, kNames, "--service")) pids.push_back(m.pid);
  return pids;
}

std::string OpenCodeIntegration::config_location(const std::optional<std::string>& project) const {
  auto path = opencode_config_for_project(dirs_, project);
  if (!path) return "?";
  return display_path(*path, dirs_.home);
}

std::optional<std::string> OpenCodeIntegration::project_of_config(const fs::path& path) const {
  if (auto global = opencode_config_path(dirs_); global && same_lexical_path(*global, path)) return std::nullopt;
  if (!path.has_parent_path()) return std::nullopt;
  return path.parent_path().string();
}

std::optional<std::string> OpenCodeIntegration::configured_model(const json::Value& document) const {
  return opencode_configured_model(document);
}

std::optional<std::string> OpenCodeIntegration::agent_address(const ConfigDoc& document) const {
  return document.string_at({"provider", kProvider, "options", "baseURL"});
}

std::string_view OpenCodeIntegration::agent_entry_word() const { return kProvider; }

std::string OpenCodeIntegration::app_model_name(std::string_view model) const {
  return app_text("{}/{}", {kProvider, model});
}

Result<std::optional<std::vector<KeyEdit>>, CoreError> OpenCodeIntegration::rewrite_for_models(
    const JobContext& job, const fs::path&, const json::Value& written, const json::Value&,
    const std::vector<OfferedModel>& served, std::optional<std::uint32_t> context,
    const std::optional<std::string>& model) const {
  return opencode_edits_for_models(written, served, context, model);
}

Result<ChangeReport, CoreError> OpenCodeIntegration::connect_integration(const JobContext& job,
                                                                         const fs::path& connect_dir,
                                                                         const std::vector<OfferedModel>& served,
                                                                         const ConnectOptions& options) const {
  auto path = opencode_config_for_project(dirs_, options.project);
  if (!path) return fail(std::move(path).error());
  const std::string api_base = api_base_.text();
  if (auto theirs = refuse_an_entry_not_ours(*this, connect_dir, *path, app_text("{}/v1", {api_base}), dirs_.home,
                                             other_agents_, options.replace);
      !theirs)
    return fail(std::move(theirs).error());
  auto plan = plan_opencode_connect(connect_dir, *path, served, api_base, options);
  if (!plan) return fail(std::move(plan).error());
  const auto before = slurp(*path);
  if (auto applied = apply_app_config_change(job, connect_dir, "opencode", *path, plan->edits, plan->model,
                                             plan->context, descriptor().schema);
      !applied)
    return fail(std::move(applied).error());
  const bool changed = slurp(*path) != before;

  ChangeReport report;
  report.lines.push_back(app_text("Connected OpenCode to {} in {}.", {kProduct, display_path(*path, dirs_.home)}));
  report.lines.push_back(
      app_text("Default model: {} (serving on {}/v1).", {app_model_name(plan->model), api_base}));
  report.lines.push_back(app_text(
      "{} doesn't change this file on its own as models are deployed or stop serving; connect again to refresh "
      "its list of models.",
      {kProduct}));
  report.notes = plan->notes;
  if (changed && opencode_needs_reopen(job, dirs_, inspector_, job_clock()))
    report.notes.push_back(kOpenCodeReopenNote);
  if (auto companion = opencode_jsonc_sets_model(*path))
    report.warnings.push_back(
        app_text("{} also sets a model, which overrides this one.", {display_path(*companion, dirs_.home)}));
  return report;
}

Result<ChangeReport, CoreError> OpenCodeIntegration::disconnect_file(
    const JobContext& job, const fs::path& connect_dir, const std::optional<std::string>& project) const {
  auto path = opencode_config_for_project(dirs_, project);
  if (!path) return fail(std::move(path).error());
  auto listed = list_connected_apps(connect_dir);
  if (!listed) return fail(std::move(listed).error());
  bool connected = false;
  for (const auto& app : *listed)
    if (app.tool == "opencode" && same_lexical_path(app.path, *path)) connected = true;
  auto report = put_back_app_config(job, connect_dir, *this, *path, dirs_.home);
  if (!report) return report;
  if (connected && opencode_needs_reopen(job, dirs_, inspector_, job_clock()))
    report->notes.push_back(kOpenCodeReopenNote);
  return report;
}

Result<ChangeReport, CoreError> OpenCodeIntegration::disconnect_integration(const JobContext& job,
                                                                            const fs::path& connect_dir,
                                                                            const Projects& projects, bool) const {
  if (!projects || projects->empty()) return disconnect_file(job, connect_dir, std::nullopt);
  ChangeReport all;
  for (const auto& project : *projects) {
    auto one = disconnect_file(job, connect_dir, project);
    if (!one) return one;
    for (auto& l : one->lines) all.lines.push_back(std::move(l));
    for (auto& l : one->later_lines) all.later_lines.push_back(std::move(l));
    for (auto& l : one->notes) all.notes.push_back(std::move(l));
    for (auto& l : one->warnings) all.warnings.push_back(std::move(l));
  }
  return all;
}

Result<Preview, CoreError> OpenCodeIntegration::preview_config(const PreviewTarget& target,
                                                               const ConnectOptions& options) const {
  auto path = opencode_config_for_project(dirs_, options.project);
  if (!path) return fail(std::move(path).error());
  auto plan = plan_opencode_connect(std::nullopt, *path, target.served, target.base_url, options);
  if (!plan) return fail(std::move(plan).error());
  auto text = render_app_config(plan->edits, *path, descriptor().schema);
  if (!text) return fail(std::move(text).error());
  Preview preview;
  preview.files.push_back({path->string(), std::move(*text)});
  preview.notes = std::move(plan->notes);
  return preview;
}

std::shared_ptr<const Integration> integration(const AppEnv& env) {
  return std::make_shared<OpenCodeIntegration>(env.setup.dirs, env.inspector, env.clock, env.setup.api_base,
                                               env.setup.other_agents);
}

}  // namespace vurn_core::connect::apps::opencode
