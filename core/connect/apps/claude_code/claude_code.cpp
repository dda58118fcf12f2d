// Claude's integration: connecting, disconnecting and the waiting changes of its two parts, Claude
// Code and Claude Desktop, with the texts that tell a person where each part stands.

#include "core/connect/apps/claude_code/claude_code.hpp"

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
#include "core/connect/other_agent.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/records.hpp"
#include "core/connect/waiting.hpp"
#include "core/foundation/host.hpp"
#include "core/json/parse.hpp"

namespace vurn_core::connect::apps::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "Tessaryn Vurn";
constexpr const char* kWebService = "claude.ai";

// The model Claude Code's connected settings name ("" when they name none); none when Claude Code
// isn't connected.
Result<std::optional<std::string>, CoreError> connected_claude_code_model(const fs::path& connect_dir) {
  auto listed = list_connected_apps(connect_dir);
  if (!listed) return fail(std::move(listed).error());
  for (const auto& app : *listed) {
    if (app.tool != "claude" || !is_claude_code_document(app.written()) || app.state != AppState::Connected)
      continue;
    return std::optional<std::string>(
        string_at(app.written(), {"env", "ANTHROPIC_DEFAULT_MODEL"}).value_or(std::string()));
  }
  return std::optional<std::string>();
}

}  // namespace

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

std::optional<std::string> ClaudeIntegration::agent_address(const ConfigDoc& document) const {
  // The gateway's placeholder key marks the agent's settings: a local server of the person's own
  // under ANTHROPIC_BASE_URL is none of ours.
  if (document.string_at({"env", "ANTHROPIC_AUTH_TOKEN"}) !=
      std::optional<std::string>(claude_desktop::kClaudeGatewayPlaceholderKey))
    return std::nullopt;
  return document.string_at({"env", "ANTHROPIC_BASE_URL"});
}

std::string_view ClaudeIntegration::agent_entry_word() const {
  return claude_desktop::kClaudeGatewayPlaceholderKey;
}

std::optional<std::string> ClaudeIntegration::part_of_document(const json::Value& document) const {
  return std::string(is_claude_code_document(document) ? "code" : "desktop");
}

bool ClaudeIntegration::part_closed_for(const JobContext& job, const fs::path&, std::string_view part,
                                        const fs::path& settings_file) const {
  if (part == "code") return claude_code_closed_on(job, settings_file);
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

Result<void, CoreError> ClaudeIntegration::gateway_held() const {
  if (!gateway_not_held_) return {};
  if (auto why = gateway_not_held_()) return fail(CoreError::app_change("no_model_served", std::move(*why)));
  return {};
}

Result<void, CoreError> ClaudeIntegration::apply_claude_code_now(
    const JobContext& job, const fs::path& connect_dir, const std::vector<OfferedModel>& served,
    const std::optional<std::string>& asked, const fs::path& settings, ChangeReport& report) const {
  if (auto held = gateway_held(); !held) return held;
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
  if (auto held = gateway_held(); !held) return held;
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
  // Claude Code changed now needs a model to take: checked before either part changes.
  const bool code_now = settings && claude_code_closed_on(job, *settings);
  if (code_now)
    if (auto checked = resolve_app_model(served, asked); !checked) return fail(std::move(checked).error());
  ChangeReport report;
  // Claude Desktop's change made now also covers Claude Code's settings: a failure after it undoes both.
  std::optional<PreparedChange> prepared;
  const auto stop = [&](CoreError error) -> Result<ChangeReport, CoreError> {
    if (prepared) return fail(classify_change_failure(error, undo_prepared_change(*prepared)));
    return fail(std::move(error));
  };
  if (desktop_wanted && desktop_)
    if (auto done = connect_claude_desktop_part(job, connect_dir, served, settings, prepared, report); !done)
      return stop(done.error());
  if (settings)
    if (auto done = connect_claude_code_part(job, connect_dir, served, asked, *settings, code_now, report); !done)
      return stop(done.error());
  if (prepared) finish_prepared_change(*prepared);
  return report;
}

Result<void, CoreError> ClaudeIntegration::connect_claude_desktop_part(
    const JobContext& job, const fs::path& connect_dir, const std::vector<OfferedModel>& served,
    const std::optional<fs::path>& settings, std::optional<PreparedChange>& prepared, ChangeReport& report) const {
  if (auto cleared =
          clear_pending_change(job, connect_dir, state_.changes, "claude", std::string("desktop"), std::nullopt);
      !cleared)
    return fail(std::move(cleared).error());
  auto connected = claude_desktop_connected(connect_dir);
  if (!connected) return fail(std::move(connected).error());
  // Claude Desktop already holds what it would get.
  if (*connected && desktop_->current(base_url_, served)) return {};
  if (desktop_->running(job)) {
    if (auto r = record_waiting(job, connect_dir, "desktop", PendingChange::connect(std::nullopt), std::nullopt);
        !r)
      return r;
    report.later_lines.push_back(
        app_text("Claude Desktop switches to {} once you quit it, from its menu or tray.", {kProduct}));
    return {};
  }
  std::vector<fs::path> files;
  if (auto paths = desktop_->paths()) files = *paths;
  if (settings) files.push_back(*settings);
  if (!files.empty()) {
    auto change = prepare_app_change(job, connect_dir, "claude", "claude", files);
    if (!change) return fail(std::move(change).error());
    prepared.emplace(std::move(*change));
  }
  auto applied = apply_claude_desktop_now(job, connect_dir, served, report);
  if (applied || !settings || !desktop_->managed_settings_exist()) return applied;
  report.warnings.push_back(app_text("Claude Desktop wasn't connected: {}", {applied.error().text()}));
  return {};
}

Result<void, CoreError> ClaudeIntegration::connect_claude_code_part(
    const JobContext& job, const fs::path& connect_dir, const std::vector<OfferedModel>& served,
    const std::optional<std::string>& asked, const fs::path& settings, bool now, ChangeReport& report) const {
  const std::string folder = settings.parent_path().string();
  if (auto cleared = clear_pending_change(job, connect_dir, state_.changes, "claude", std::string("code"), folder);
      !cleared)
    return fail(std::move(cleared).error());
  auto previous = connected_claude_code_model(connect_dir);
  if (!previous) return fail(std::move(previous).error());
  if (now) return apply_claude_code_now(job, connect_dir, served, asked, settings, report);
  if (*previous && (!asked || *asked == **previous)) {
    report.lines.push_back(app_text("Claude Code stays on {}.", {kProduct}));
    return {};
  }
  if (auto r = record_waiting(job, connect_dir, "code", PendingChange::connect(asked), folder); !r) return r;
  report.later_lines.push_back(app_text("{}; until then, new sessions {}.",
                                        {claude_code_waiting_text(served, asked),
                                         *previous ? "stay on the model they use now" : "use your own setup"}));
  add_sessions_unknown_note(job, report);
  return {};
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
  if (settings)
    if (auto theirs = refuse_another_agents_file(*this, connect_dir, *settings, base_url_, dirs_.home); !theirs)
      return fail(std::move(theirs).error());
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
      env.setup.connect_dir, env.setup.gateway_not_held);
}

}  // namespace vurn_core::connect::apps::claude_code
