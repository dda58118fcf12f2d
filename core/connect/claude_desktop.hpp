#pragma once

// Claude Desktop, the second part ("desktop") of the Claude app: pointed at the agent's Claude
// gateway through a third-party inference profile in its configuration library, an entry for that
// profile in the library's index (`_meta.json`) and the deployment mode "3p" in its configuration
// files. Here: where those files are, what goes into each, whether they still hold it, putting the
// profile in and taking it out, whether an administrator manages Claude Desktop, and whether it
// runs. Fixed system paths are read under the user folders' host root.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/apply.hpp"
#include "core/connect/catalog.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/offered.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/json/value.hpp"

namespace vurn_core::connect {

inline constexpr std::string_view kClaudeDesktopProfileId = "7e34428f-20b2-4895-b9e9-ae3fb43a5f71";
inline constexpr std::string_view kProfileDisplayName = "Tessaryn Vurn";
// The key Claude apps send the gateway, which does not compare it.
inline constexpr std::string_view kClaudeGatewayPlaceholderKey = "tessaryn-local";

struct ClaudeDesktopPaths {
  std::filesystem::path profile_file;
  std::filesystem::path meta_file;
  std::vector<std::filesystem::path> config_files;
  // The files of one change, in order.
  std::vector<std::filesystem::path> files() const;
};

// None without a configuration folder.
std::optional<ClaudeDesktopPaths> claude_desktop_paths(const UserDirs& dirs);
// The managed-settings file when it exists (its content is never read).
std::optional<std::filesystem::path> claude_desktop_managed_settings_path(const UserDirs& dirs);
// The paths, or "Claude is managed by your organisation (<file>), whose settings take precedence;
// ask its admin", or "no home folder".
Result<ClaudeDesktopPaths, CoreError> unmanaged_claude_desktop_paths(const UserDirs& dirs);

std::vector<KeyEdit> claude_desktop_profile_entries(std::string_view base_url, const std::vector<OfferedModel>& served);
// The index's edits: appliedId, and the entries with every copy of the agent's removed and the
// agent's appended last. `current` is the file's text (none: no file).
std::vector<KeyEdit> claude_desktop_meta_document(std::optional<std::string_view> current);
std::vector<KeyEdit> claude_desktop_mode_entries();

// Writes the profile, the index entry and the mode, as one journalled change under the connect
// lock; a failure puts every file back.
Result<void, CoreError> apply_claude_desktop_change(const std::filesystem::path& connect_dir,
                                                    const ClaudeDesktopPaths& paths, std::string_view base_url,
                                                    const std::vector<OfferedModel>& served);
// Takes the profile out: deletes the profile file and cleans the index first (the agent's
// appliedId goes back to what it was before the agent's, when known), then puts back Claude
// Desktop's records, so that a kill in between leaves a record to disconnect again.
Result<ChangeReport, CoreError> remove_claude_desktop_profile(const std::filesystem::path& connect_dir,
                                                              const ClaudeDesktopPaths& paths);
// Whether every file still holds what a connect would write now.
bool claude_desktop_profile_current(const ClaudeDesktopPaths& paths, std::string_view base_url,
                                    const std::vector<OfferedModel>& served);
// Whether Claude Desktop runs for this user: `pgrep -u <uid> -x claude-desktop` within 5 s (and the
// job's deadline). Only exit status 1 says no; anything else, a failure to start pgrep included,
// counts as running, so that a change waits rather than edit a running app's files.
bool claude_desktop_running();

// Puts back every Claude record that is not Claude Code's (no env/ANTHROPIC_BASE_URL among its
// keys), under the connect lock: what was put back, and what could not be.
struct ClaudeUndo {
  std::vector<std::pair<std::filesystem::path, UndoOutcome>> put_back;
  std::vector<std::pair<std::filesystem::path, CoreError>> failed;
};
Result<ClaudeUndo, CoreError> undo_claude_without_gateway(const std::filesystem::path& connect_dir);

}  // namespace vurn_core::connect
