// Claude's probe of the open Claude Code sessions: `claude agents --json` run for each settings
// folder within the job's limit, its listing kept in the job's memo and its failures in the engine's.

#include <algorithm>
#include <chrono>

#include "core/connect/app_text.hpp"
#include "core/connect/apps/claude_code/claude_code.hpp"
#include "core/connect/apps/claude_code/settings.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/session_memo.hpp"
#include "core/foundation/host.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime/process.hpp"

namespace vurn_core::connect::apps::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr auto kAgentsLimit = std::chrono::seconds(15);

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

// Claude Code keeps its sessions in its settings folder: one that isn't there, or holds nothing
// but the settings file Vurn writes, has none, and Claude is not asked (asking makes its folder
// and files in the person's home). A folder that can't be looked at may hold some.
bool may_hold_sessions(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "settings.json" && !name.starts_with("settings.json.")) return true;
  }
  return static_cast<bool>(ec);
}

}  // namespace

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
  // The folder the sessions would be kept in: the one asked about, or Claude Code's own.
  std::optional<fs::path> kept_in = folder;
  if (!kept_in) {
    if (auto settings = claude_settings_path(dirs_)) kept_in = settings->parent_path();
  }
  auto program = find_claude_command();
  if (program && kept_in && !may_hold_sessions(*kept_in)) {
    listing = std::vector<ClaudeSession>{};
  } else if (program) {
    runtime::process::Command command(program->string(), {"agents", "--json"});
    if (folder) {
      if (dirs_.home && same_lexical_path(*folder, *dirs_.home / ".claude"))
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

bool ClaudeIntegration::claude_code_closed_on(const JobContext& job, const fs::path& settings) const {
  if (!find_claude_command()) return true;
  auto listing = list_claude_sessions(job, settings.parent_path());
  return listing && listing->empty();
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

}  // namespace vurn_core::connect::apps::claude_code
