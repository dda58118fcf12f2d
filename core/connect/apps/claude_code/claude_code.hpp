/*
 * Connects, disconnects and previews Claude through the overrides of Integration, which hand over
 * to private steps for the two parts. Whether Claude Code may change rests on one listing of its
 * open sessions, made by list_claude_sessions and shared by the checks built on it. That listing
 * has three outcomes, unknown, empty or some sessions open, and where a `claude` command is found
 * only an empty one counts as closed. What a job learns is kept in its memo, while the outcome of
 * each fresh probe goes to the engine's state, where it outlives the job.
 */
#pragma once

// Claude's integration over its two parts, "code" (Claude Code) and "desktop" (Claude Desktop's
// third-party profile). Each part is changed only while it is closed; otherwise the change waits
// and is applied once it closes. Claude Code's settings are in settings.hpp, its sessions' listing
// in sessions.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/apps/claude_code/entry.hpp"
#include "core/connect/apps/claude_code/sessions.hpp"
#include "core/connect/apps/claude_code/settings.hpp"
#include "core/connect/apps/claude_desktop/claude_desktop.hpp"
#include "core/connect/engine_state.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/job.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/procs.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect::apps::claude_code {

// Every method is const: the object is set up once by its constructor, and what changes afterwards
// lies in files, in the job's memo or in the engine's state behind a reference. A result worth
// keeping between calls therefore belongs in one of those places, not in a new field.
class ClaudeIntegration final : public Integration {
 public:
  // `state` is the engine's that the waiting changes this integration leaves or clears are noted
  // in; it must outlive the integration, as `inspector` and `clock` must.
  ClaudeIntegration(UserDirs dirs, ProcessInspector& inspector, runtime::Clock& clock, EngineState& state,
                    std::uint16_t gateway_port,
                    std::shared_ptr<const claude_desktop::ClaudeDesktopProfile> desktop = nullptr,
                    std::optional<std::filesystem::path> connect_dir = std::nullopt,
                    std::function<std::optional<std::string>()> gateway_not_held = {})
      : Integration(apps::claude_code::descriptor(), clock),
        dirs_(std::move(dirs)),
        inspector_(inspector),
        state_(state),
        base_url_(claude_gateway_base_url(gateway_port)),
        desktop_(std::move(desktop)),
        connect_dir_(std::move(connect_dir)),
        gateway_not_held_(std::move(gateway_not_held)) {}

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
  // The reverse-domain id of the desktop app comes first and the name shown for it second. Both
  // are plain strings, so swapping them would still compile.
  std::pair<std::string, std::string> desktop_app() const override {
    return {"com.anthropic.claudefordesktop", "Claude"};
  }
  Result<Preview, CoreError> preview_config(const PreviewTarget& target,
                                            const ConnectOptions& options) const override;
  std::optional<std::string> configured_model(const json::Value& document) const override;
  std::optional<std::string> agent_address(const ConfigDoc& document) const override;
  std::string_view agent_entry_word() const override;
  Result<std::optional<std::vector<KeyEdit>>, CoreError> rewrite_for_models(
      const JobContext& job, const std::filesystem::path& connect_dir, const json::Value& written,
      const json::Value& current, const std::vector<OfferedModel>& served, std::optional<std::uint32_t> context,
      const std::optional<std::string>& model) const override;
  std::optional<std::string> part_of_document(const json::Value& document) const override;
  // Takes the settings file because Claude Code's sessions are listed by settings folder: an empty
  // listing for one folder says nothing about sessions open on another.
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
  // Answers from the job's memo when it can, under the folder's path or "none" without one; a
  // remembered failure is returned too, not retried. A folder that can hold no sessions gives an
  // empty list without running anything. Otherwise `claude agents --json` must exit with 0 within
  // 15 seconds or the job's own limit, and its output must parse, or the result is nullopt.
  // CLAUDE_CONFIG_DIR selects the folder, but is removed for the home's .claude. With no `claude`
  // found the result is also nullopt and noted as a failure, so callers that care look for the
  // command first.
  ClaudeSessions list_claude_sessions(const JobContext& job,
                                      const std::optional<std::filesystem::path>& folder) const;
  // Whether the Claude Code of the settings file `settings` may change now: no `claude` here to
  // list its sessions, or none open on that file's folder.
  bool claude_code_closed_on(const JobContext& job, const std::filesystem::path& settings) const;
  // False when there is no `claude` to ask, since nothing was probed. An outcome the engine noted
  // in the last 30 seconds is reused, whichever folder it was for; only without one is a listing
  // made, with no folder given, and nullopt from it means failure.
  bool claude_sessions_probe_failed(const JobContext& job) const;
  // Joins the listings in the order of `folders`, or makes one listing without a folder when there
  // are none. A single unknown listing makes the whole answer unknown: with nothing open on the
  // first folder and a failed probe on the second, the result is nullopt, since an empty list
  // would read as closed.
  ClaudeSessions claude_sessions_for_folders(const JobContext& job, const std::vector<std::string>& folders) const;
  // Gathers the parent folder of each recorded Claude Code settings file and the folder of each
  // waiting "code" change, then sorts them and drops duplicates, so a folder that has both is
  // probed once. A record of .claude/settings.json gives .claude. Recorded paths that aren't valid
  // UTF-8 are passed over, and if the records can't be listed the waiting changes still count.
  std::vector<std::string> claude_code_folders(const std::filesystem::path& connect_dir) const;
  // True only when every folder's listing is known and empty, so a failed probe counts as possibly
  // open. A missing `claude` also gives an unknown listing and therefore false here, whereas
  // claude_code_closed_on answers true in that case.
  bool no_claude_code_session_open(const JobContext& job, const std::filesystem::path& connect_dir) const;
  // Leaves the report as it is when no `claude` is found, because claude_sessions_probe_failed is
  // false then.
  void add_sessions_unknown_note(const JobContext& job, ChangeReport& report) const;

 private:
  // `desktop_` may be null, as it is by the constructor's default, and then counts as not present.
  // The null test has to stay first, as it guards the call.
  bool desktop_present() const { return desktop_ && desktop_->present(); }
  // Refuses a write that would point a part at the gateway's port while no listener of this
  // account holds it.
  Result<void, CoreError> gateway_held() const;
  // Follows the same rule as desktop_present: without a profile object, nothing is running.
  bool desktop_running(const JobContext& job) const { return desktop_ && desktop_->running(job); }
  // A failure to find out comes back as an error and not as false, so callers must check the
  // result before reading the answer.
  Result<bool, CoreError> claude_desktop_connected(const std::filesystem::path& connect_dir) const;
  Result<ChangeReport, CoreError> connect_claude_parts(const JobContext& job,
                                                       const std::filesystem::path& connect_dir,
                                                       const std::vector<OfferedModel>& served,
                                                       const std::optional<std::string>& asked,
                                                       const std::optional<std::filesystem::path>& settings,
                                                       bool desktop_wanted) const;
  // The two steps of a connect. Claude Desktop's, when it changes now, puts its change in `prepared`.
  Result<void, CoreError> connect_claude_desktop_part(const JobContext& job,
                                                      const std::filesystem::path& connect_dir,
                                                      const std::vector<OfferedModel>& served,
                                                      const std::optional<std::filesystem::path>& settings,
                                                      std::optional<PreparedChange>& prepared,
                                                      ChangeReport& report) const;
  // Claude Code's: written now when `now`, else kept when it is on the agent with the model asked,
  // else a waiting change.
  Result<void, CoreError> connect_claude_code_part(const JobContext& job, const std::filesystem::path& connect_dir,
                                                   const std::vector<OfferedModel>& served,
                                                   const std::optional<std::string>& asked,
                                                   const std::filesystem::path& settings, bool now,
                                                   ChangeReport& report) const;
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
  // claude_code_folders finds waiting changes again by tool, part and `dir`: one for "code" that
  // has no `dir` adds no folder to the sessions probe.
  Result<void, CoreError> record_waiting(const JobContext& job, const std::filesystem::path& connect_dir,
                                         std::string part, PendingChange change,
                                         std::optional<std::string> dir) const;

  UserDirs dirs_;
  ProcessInspector& inspector_;
  // Held by reference so that const methods can note into it. list_claude_sessions notes the
  // outcome of every listing it makes, failed or not, but not the answers it takes from the job's
  // memo.
  EngineState& state_;
  // Worked out once from the port given to the constructor; a different port needs a new
  // integration object.
  std::string base_url_;
  std::shared_ptr<const claude_desktop::ClaudeDesktopProfile> desktop_;
  std::optional<std::filesystem::path> connect_dir_;  // for the texts that read the records
  // Asked before a file naming the gateway's port is written (AppsSetup::gateway_not_held).
  std::function<std::optional<std::string>()> gateway_not_held_;
};

}  // namespace vurn_core::connect::apps::claude_code
