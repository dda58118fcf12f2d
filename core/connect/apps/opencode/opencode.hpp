#pragma once

// OpenCode: a provider "tessaryn" added to its global or a project's `opencode.json` with the
// served models and their limits, the model selected through it, the companion `opencode.jsonc`
// that may override that model, the check whether a running OpenCode must be reopened to see a
// change, and OpenCode's integration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/apps.hpp"
#include "core/connect/apps/opencode/entry.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/procs.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect::apps::opencode {

inline constexpr const char* kOpenCodeReopenNote = "OpenCode is open: quit and reopen it to use this change.";

// The global file: "opencode/opencode.json" in the configuration folder; none without one.
std::optional<std::filesystem::path> opencode_config_path(const UserDirs& dirs);
// A project's "opencode.json" (the folder made absolute), else the global file.
Result<std::filesystem::path, CoreError> opencode_config_for_project(const UserDirs& dirs,
                                                                     const std::optional<std::string>& project);

// The served entries as OpenCode's model list is written: the context override on every entry,
// and an entry whose tool calling is not said takes the boolean "tool_call" of its model in the
// provider's existing "models" table.
std::vector<OfferedModel> prepare_opencode_models(std::span<const OfferedModel> offered,
                                                  const json::Value* existing,
                                                  std::optional<std::uint32_t> context);

// The provider object, `model` and `small_model`.
std::vector<KeyEdit> opencode_config_edits(std::string_view base_url, std::span<const OfferedModel> served,
                                           std::string_view model);
struct OpenCodeEdits {
  std::vector<KeyEdit> edits;
  std::string model;
  std::vector<std::string> notes;
};
Result<OpenCodeEdits, CoreError> opencode_connect_edits(std::string_view base_url,
                                                        std::span<const OfferedModel> served,
                                                        const std::optional<std::string>& requested,
                                                        std::optional<std::uint32_t> context);
// The settings for the models offered now from the document the agent wrote; none when it is not
// ours or nothing serves.
std::optional<std::vector<KeyEdit>> opencode_edits_for_models(const json::Value& written,
                                                              std::span<const OfferedModel> served,
                                                              std::optional<std::uint32_t> context,
                                                              const std::optional<std::string>& requested);
// The model a document selects through the agent's provider.
std::optional<std::string> opencode_configured_model(const json::Value& document);
// Whether a text (the companion file's) has a line that sets "model".
bool opencode_jsonc_text_sets_model(std::string_view text);
// The companion file beside the configuration file when it sets a model.
std::optional<std::filesystem::path> opencode_jsonc_sets_model(const std::filesystem::path& config_path);

struct OpenCodePlan {
  std::vector<KeyEdit> edits;
  std::vector<std::string> notes;
  std::string model;
  std::optional<std::uint32_t> context;
};
// The context override in force (the options', else the one recorded for this file) and the edits.
Result<OpenCodePlan, CoreError> plan_opencode_connect(const std::optional<std::filesystem::path>& connect_dir,
                                                      const std::filesystem::path& config_path,
                                                      std::span<const OfferedModel> served,
                                                      std::string_view api_base, const ConnectOptions& options);

// The first word of a version text that reads as a major version ("v1.4.2" gives 1).
std::optional<std::uint32_t> parse_major_version(std::string_view text);
// Whether an OpenCode runs that takes up a changed configuration only when reopened (before 2, or
// its version unknown).
bool opencode_needs_reopen(const JobContext& job, const UserDirs& dirs, ProcessInspector& inspector,
                           runtime::Clock& clock);
std::optional<std::filesystem::path> find_opencode_command(const UserDirs& dirs);

class OpenCodeIntegration final : public Integration {
 public:
  // `api_base` is the local API's base address, without "/v1".
  OpenCodeIntegration(UserDirs dirs, ProcessInspector& inspector, runtime::Clock& clock, ApiBase api_base,
                      OtherAgents other_agents = {})
      : Integration(apps::opencode::descriptor(), clock),
        dirs_(std::move(dirs)),
        inspector_(inspector),
        api_base_(std::move(api_base)),
        other_agents_(std::move(other_agents)) {}

  bool is_installed() const override;
  Result<ChangeReport, CoreError> connect_integration(const JobContext& job,
                                                      const std::filesystem::path& connect_dir,
                                                      const std::vector<OfferedModel>& served,
                                                      const ConnectOptions& options) const override;
  Result<ChangeReport, CoreError> disconnect_integration(const JobContext& job,
                                                         const std::filesystem::path& connect_dir,
                                                         const Projects& projects, bool force) const override;
  std::string config_location(const std::optional<std::string>& project) const override;
  bool is_running() const override;
  std::vector<std::uint32_t> running_pids() const override;
  std::pair<std::string, std::string> desktop_app() const override { return {"ai.opencode.desktop", "OpenCode"}; }
  Result<Preview, CoreError> preview_config(const PreviewTarget& target,
                                            const ConnectOptions& options) const override;
  std::optional<std::string> project_of_config(const std::filesystem::path& path) const override;
  std::optional<std::string> configured_model(const json::Value& document) const override;
  std::optional<std::string> agent_address(const ConfigDoc& document) const override;
  std::string_view agent_entry_word() const override;
  std::string app_model_name(std::string_view model) const override;
  Result<std::optional<std::vector<KeyEdit>>, CoreError> rewrite_for_models(
      const JobContext& job, const std::filesystem::path& connect_dir, const json::Value& written,
      const json::Value& current, const std::vector<OfferedModel>& served, std::optional<std::uint32_t> context,
      const std::optional<std::string>& model) const override;

 private:
  Result<ChangeReport, CoreError> disconnect_file(const JobContext& job, const std::filesystem::path& connect_dir,
                                                  const std::optional<std::string>& project) const;

  UserDirs dirs_;
  ProcessInspector& inspector_;
  ApiBase api_base_;
  OtherAgents other_agents_;
};

}  // namespace vurn_core::connect::apps::opencode
