#pragma once

// Claude Code's `settings.json`: where it is, the entries that point it at the agent's Claude
// gateway with the served models in its model picker, and putting it back on disconnect.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/apply.hpp"
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"

namespace vurn_core::connect::apps::claude_code {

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

}  // namespace vurn_core::connect::apps::claude_code
