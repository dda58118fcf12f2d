#pragma once

// Claude: Claude Code's `settings.json` pointed at the agent's Claude gateway with the served
// models in its model picker, Claude Code's open sessions as `claude agents --json` lists them,
// and Claude's integration over its two parts, "code" (Claude Code) and "desktop" (Claude
// Desktop's third-party profile). Each part is changed only while it is closed; otherwise the
// change waits and is applied once it closes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/apps/claude_code/entry.hpp"
#include "core/connect/apps/claude_desktop/claude_desktop.hpp"
#include "core/connect/engine_state.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/procs.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect::apps::claude_code {

inline constexpr const char* kClaudeSessionsUnknownText =
    "Vurn can't tell whether a Claude Code session is open, as `claude agents --json` failed; an older Claude "
    "Code "
    "doesn't have it";
inline constexpr const char* kOpenSessionsText =
    "Open Claude Code sessions may keep Vurn's settings and need restarting; their requests may fail once Vurn "
    "disconnects.";

// ---- Settings --------------------------------------------------------------------------------

// CLAUDE_CONFIG_DIR, else ".claude" in the home folder, then "settings.json".
std::optional<std::filesystem::path> claude_settings_path(const UserDirs& dirs);
// "http://127.0.0.1:<port>".
std::string claude_gateway_base_url(std::uint16_t port);
std::optional<json::Value> read_settings_document(const std::filesystem::path& path);
// The document's `model` when it names an offered model.
std::optional<std::string> user_model_pick(const json::Value* document, std::span<const OfferedModel> served);

struct ClaudeCodeChange {
  std::string model;
  std::vector<KeyEdit> entries;
  std::vector<std::string> notes;
};
Result<ClaudeCodeChange, CoreError> build_claude_code_change(std::string_view base_url,
                                                             std::span<const OfferedModel> served,
                                                             const std::optional<std::string>& asked,
                                                             const std::optional<std::string>& pick);
std::vector<KeyEdit> claude_code_settings_entries(std::string_view base_url, std::span<const OfferedModel> served,
                                                  std::string_view model, const std::optional<std::string>& pick);
// The model picker's options: one {"model","label","description"} per kept model.
void write_model_picker_options(json::Writer& w, std::span<const OfferedModel* const> kept);
std::optional<std::string> claude_context_note(const OfferedModel& model);
std::optional<std::vector<KeyEdit>> rebuild_claude_code_entries(const json::Value& written,
                                                                const json::Value& current,
                                                                std::span<const OfferedModel> served,
                                                                const std::optional<std::string>& asked);
bool offered_model_names_contain(const json::Value& written, std::string_view name);
// Whether a written document is Claude Code's (its `env` holds ANTHROPIC_BASE_URL).
bool is_claude_code_document(const json::Value& document);
// Puts one settings file back and repairs its `model` as one change; whether a record was found.
Result<bool, CoreError> restore_claude_code_settings(const JobContext& job,
                                                     const std::filesystem::path& connect_dir,
                                                     const std::filesystem::path& settings);

// ---- Sessions --------------------------------------------------------------------------------

struct ClaudeSession {
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::optional<std::string> kind;

  friend bool operator==(const ClaudeSession&, const ClaudeSession&) = default;
};
// None: the listing failed.
using ClaudeSessions = std::optional<std::vector<ClaudeSession>>;

// `claude agents --json`'s output: a JSON array of sessions, blanks after it allowed.
Result<std::vector<ClaudeSession>, CoreError> parse_claude_sessions(std::string_view output);
std::optional<std::string> session_resume_command(const ClaudeSession& session,
                                                  const std::optional<std::filesystem::path>& home);
std::string session_label(const ClaudeSession& session, const std::optional<std::filesystem::path>& home);
void add_open_sessions_warning(const ClaudeSessions& listing, ChangeReport& report,
                               const std::optional<std::filesystem::path>& home);
bool is_claude_code_process_name(std::string_view name);
bool is_claude_program_path(std::string_view first_argument);

class ClaudeIntegration final : public Integration {
 public:
  // `state` is the engine's that the waiting changes this integration leaves or clears are noted
  // in; it must outlive the integration, as `inspector` and `clock` must.
  ClaudeIntegration(UserDirs dirs, ProcessInspector& inspector, runtime::Clock& clock, EngineState& state,
                    std::uint16_t gateway_port,
                    std::shared_ptr<const claude_desktop::ClaudeDesktopProfile> desktop = nullptr,
                    std::optional<std::filesystem::path> connect_dir = std::nullopt)
      : Integration(apps::claude_code::descriptor(), clock),
        dirs_(std::move(dirs)),
        inspector_(inspector),
        state_(state),
        base_url_(claude_gateway_base_url(gateway_port)),
        desktop_(std::move(desktop)),
        connect_dir_(std::move(connect_dir)) {}

  bool is_installed() const override;
  Result<ChangeReport, CoreError> connect_integration(const JobContext& job,
                                                      const std::filesystem::path& connect_dir,
                                                      const std::vector<OfferedModel>& served,
                                                      const ConnectOptions& options) const override;
  Result<ChangeReport, CoreError> disconnect_integration(const JobContext& job,
                                                         const std::filesystem::path& connect_dir,
                                                         const Projects& projects, bool force) const override;
  std::string config_location(const std::optional<std::string>& project) const override;
  std::string describe_files(const std::vector<Record>& records,
                             const std::optional<std::string>& project) const override;
  std::optional<std::string> part_only_label(const std::vector<std::string>& parts) const override;
  bool is_running() const override;
  std::vector<std::uint32_t> running_pids() const override;
  std::pair<std::string, std::string> desktop_app() const override {
    return {"com.anthropic.claudefordesktop", "Claude"};
  }
  Result<Preview, CoreError> preview_config(const PreviewTarget& target,
                                            const ConnectOptions& options) const override;
  std::optional<std::string> configured_model(const json::Value& document) const override;
  Result<std::optional<std::vector<KeyEdit>>, CoreError> rewrite_for_models(
      const JobContext& job, const std::filesystem::path& connect_dir, const json::Value& written,
      const json::Value& current, const std::vector<OfferedModel>& served, std::optional<std::uint32_t> context,
      const std::optional<std::string>& model) const override;
  std::optional<std::string> part_of_document(const json::Value& document) const override;
  bool part_closed_for(const JobContext& job, const std::filesystem::path& connect_dir, std::string_view part,
                       const std::filesystem::path& settings_file) const override;
  bool part_closed(const JobContext& job, const std::filesystem::path& connect_dir,
                   const std::optional<std::string>& part) const override;
  std::chrono::seconds recheck_interval(const std::optional<std::string>& part) const override;
  std::string part_display_name(std::string_view part) const override;
  std::string waiting_change_text(const Pending& pending, const std::vector<OfferedModel>& served) const override;
  Result<ChangeReport, CoreError> apply_waiting_change(const JobContext& job,
                                                       const std::filesystem::path& connect_dir,
                                                       const std::vector<OfferedModel>& served,
                                                       const Pending& pending) const override;
  Result<ChangeReport, CoreError> retick_app(const JobContext& job, const std::filesystem::path& connect_dir,
                                             const std::vector<OfferedModel>& served,
                                             const ConnectOptions& options,
                                             const std::vector<PausedFile>& files) const override;
  bool unticks_without_model() const override { return false; }
  Result<void, CoreError> untick_app(const JobContext& job, const std::filesystem::path& connect_dir,
                                     const Record& record) const override;
  std::string connected_text(const std::optional<std::string>& model, const std::vector<OfferedModel>* served,
                             const std::map<std::string, std::string>& labels) const override;

  // Sessions, with the memo of the engine's pass and the probe record.
  std::optional<std::filesystem::path> find_claude_command() const;
  ClaudeSessions list_claude_sessions(const JobContext& job,
                                      const std::optional<std::filesystem::path>& folder) const;
  bool claude_sessions_probe_failed(const JobContext& job) const;
  ClaudeSessions claude_sessions_for_folders(const JobContext& job, const std::vector<std::string>& folders) const;
  std::vector<std::string> claude_code_folders(const std::filesystem::path& connect_dir) const;
  bool no_claude_code_session_open(const JobContext& job, const std::filesystem::path& connect_dir) const;
  void add_sessions_unknown_note(const JobContext& job, ChangeReport& report) const;

 private:
  bool desktop_present() const { return desktop_ && desktop_->present(); }
  bool desktop_running(const JobContext& job) const { return desktop_ && desktop_->running(job); }
  Result<bool, CoreError> claude_desktop_connected(const std::filesystem::path& connect_dir) const;
  Result<ChangeReport, CoreError> connect_claude_parts(const JobContext& job,
                                                       const std::filesystem::path& connect_dir,
                                                       const std::vector<OfferedModel>& served,
                                                       const std::optional<std::string>& asked,
                                                       const std::optional<std::filesystem::path>& settings,
                                                       bool desktop_wanted) const;
  Result<void, CoreError> apply_claude_code_now(const JobContext& job, const std::filesystem::path& connect_dir,
                                                const std::vector<OfferedModel>& served,
                                                const std::optional<std::string>& asked,
                                                const std::filesystem::path& settings, ChangeReport& report) const;
  Result<void, CoreError> restore_all_claude_code(const JobContext& job, const std::filesystem::path& connect_dir,
                                                  ChangeReport& report) const;
  Result<void, CoreError> apply_claude_desktop_now(const JobContext& job, const std::filesystem::path& connect_dir,
                                                   const std::vector<OfferedModel>& served,
                                                   ChangeReport& report) const;
  Result<void, CoreError> restore_claude_desktop_now(const JobContext& job,
                                                     const std::filesystem::path& connect_dir,
                                                     ChangeReport& report) const;
  std::string claude_code_waiting_text(const std::vector<OfferedModel>& served,
                                       const std::optional<std::string>& model) const;
  std::string waiting_model_label(const std::vector<OfferedModel>& served,
                                  const std::optional<std::string>& model) const;
  Result<void, CoreError> record_waiting(const JobContext& job, const std::filesystem::path& connect_dir,
                                         std::string part, PendingChange change,
                                         std::optional<std::string> dir) const;

  UserDirs dirs_;
  ProcessInspector& inspector_;
  EngineState& state_;
  std::string base_url_;
  std::shared_ptr<const claude_desktop::ClaudeDesktopProfile> desktop_;
  std::optional<std::filesystem::path> connect_dir_;  // for the texts that read the records
};

}  // namespace vurn_core::connect::apps::claude_code
