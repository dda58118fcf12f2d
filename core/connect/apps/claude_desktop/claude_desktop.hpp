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
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/procs.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/json/value.hpp"

namespace vurn_core::connect::apps::claude_desktop {

// The key Claude Code and Claude Desktop send the gateway, 14 characters; nothing compares it.
inline constexpr std::string_view kClaudeGatewayPlaceholderKey = "tessaryn-local";

// The Claude Desktop program: "claude-desktop" on PATH, else at its fixed places under the host root.
std::optional<std::filesystem::path> find_claude_desktop_program(const UserDirs& dirs);

// Claude Desktop's third-party profile as Claude's integration uses it. The agent plugs the
// profile's implementation in; without one Claude Desktop counts as absent.
class ClaudeDesktopProfile {
 public:
  virtual ~ClaudeDesktopProfile() = default;
  // The program found (find_claude_desktop_program).
  virtual bool present() const = 0;
  virtual bool running(const JobContext& job) const = 0;
  virtual std::vector<std::uint32_t> running_pids() const = 0;
  // The profile's files; none when they cannot be told (no home folder).
  virtual std::optional<std::vector<std::filesystem::path>> paths() const = 0;
  // Whether the files hold what a connect would write now.
  virtual bool current(std::string_view base_url, std::span<const OfferedModel> served) const = 0;
  virtual bool managed_settings_exist() const = 0;
  // Writes the profile (refused when the organisation manages it).
  virtual Result<void, CoreError> apply(const JobContext& job, const std::filesystem::path& connect_dir,
                                        std::string_view base_url, std::span<const OfferedModel> served) const = 0;
  // Removes the profile: the files it could not put back, each with its error.
  virtual Result<std::vector<std::pair<std::filesystem::path, std::string>>, CoreError> remove(
      const JobContext& job, const std::filesystem::path& connect_dir) const = 0;
  virtual std::optional<std::vector<KeyEdit>> entries(std::string_view base_url,
                                                      std::span<const OfferedModel> served) const = 0;
  // The files `apply` would write, with the texts they would hold; nothing is written.
  virtual Result<std::vector<PreviewFile>, CoreError> preview(std::string_view base_url,
                                                              std::span<const OfferedModel> served) const = 0;
};

inline constexpr std::string_view kClaudeDesktopProfileId = "7e34428f-20b2-4895-b9e9-ae3fb43a5f71";
inline constexpr std::string_view kProfileDisplayName = "Tessaryn Vurn";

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

std::vector<KeyEdit> claude_desktop_profile_entries(std::string_view base_url,
                                                    const std::vector<OfferedModel>& served);
// The index's edits: appliedId, and the entries with every copy of the agent's removed and the
// agent's appended last. `current` is the file's text (none: no file).
std::vector<KeyEdit> claude_desktop_meta_document(std::optional<std::string_view> current);
std::vector<KeyEdit> claude_desktop_mode_entries();

// Writes the profile, the index entry and the mode, as one journalled change under the connect
// lock; a failure puts every file back.
Result<void, CoreError> apply_claude_desktop_change(const JobContext& job,
                                                    const std::filesystem::path& connect_dir,
                                                    const ClaudeDesktopPaths& paths, std::string_view base_url,
                                                    const std::vector<OfferedModel>& served);
// Takes the profile out and puts back Claude Desktop's records. A file changed since the connect
// loses the profile first (the profile file deleted; in the index the agent's appliedId goes back
// to the value before it, when the record knows one, and the agent's entries go), so that a kill
// leaves a record to disconnect again; the records' undo then gives every untouched file its own
// bytes back; last, what the files held of the agent's before the connect goes the same way.
Result<ChangeReport, CoreError> remove_claude_desktop_profile(const JobContext& job,
                                                              const std::filesystem::path& connect_dir,
                                                              const ClaudeDesktopPaths& paths);
// Whether every file still holds what a connect would write now.
bool claude_desktop_profile_current(const ClaudeDesktopPaths& paths, std::string_view base_url,
                                    const std::vector<OfferedModel>& served);
// Whether Claude Desktop runs for this user: `pgrep -u <uid> -x claude-desktop` within 5 s on
// `clock` (and the job's deadline), pgrep taken from the user's PATH, else /usr/bin or /bin under
// the host root.
// Only exit status 1 says no; anything else, no pgrep or a failure to start it included, counts as
// running, so that a change waits rather than edit a running app's files.
bool claude_desktop_running(const JobContext& job, const UserDirs& dirs, runtime::Clock& clock);

// Puts back every Claude record that is not Claude Code's (no env/ANTHROPIC_BASE_URL among its
// keys), under the connect lock: what was put back, and what could not be.
struct ClaudeUndo {
  std::vector<std::pair<std::filesystem::path, UndoOutcome>> put_back;
  std::vector<std::pair<std::filesystem::path, CoreError>> failed;
};
Result<ClaudeUndo, CoreError> undo_claude_without_gateway(const JobContext& job,
                                                          const std::filesystem::path& connect_dir);
// remove_claude_desktop_profile's steps, with the records' outcomes as they are.
Result<ClaudeUndo, CoreError> remove_claude_desktop_files(const JobContext& job,
                                                          const std::filesystem::path& connect_dir,
                                                          const ClaudeDesktopPaths& paths);

// Claude Desktop as this computer has it, for Claude's integration: its program found through the
// user's folders, its processes through the agent's process inspector, its profile in the user's
// configuration folder. The inspector must outlive it.
class ClaudeDesktopProfileFiles final : public ClaudeDesktopProfile {
 public:
  ClaudeDesktopProfileFiles(UserDirs dirs, ProcessInspector& inspector)
      : dirs_(std::move(dirs)), inspector_(inspector) {}

  bool present() const override;
  bool running(const JobContext& job) const override;
  std::vector<std::uint32_t> running_pids() const override;
  std::optional<std::vector<std::filesystem::path>> paths() const override;
  bool current(std::string_view base_url, std::span<const OfferedModel> served) const override;
  bool managed_settings_exist() const override;
  Result<void, CoreError> apply(const JobContext& job, const std::filesystem::path& connect_dir,
                                std::string_view base_url, std::span<const OfferedModel> served) const override;
  Result<std::vector<std::pair<std::filesystem::path, std::string>>, CoreError> remove(
      const JobContext& job, const std::filesystem::path& connect_dir) const override;
  std::optional<std::vector<KeyEdit>> entries(std::string_view base_url,
                                              std::span<const OfferedModel> served) const override;
  Result<std::vector<PreviewFile>, CoreError> preview(std::string_view base_url,
                                                      std::span<const OfferedModel> served) const override;

 private:
  UserDirs dirs_;
  ProcessInspector& inspector_;
};

}  // namespace vurn_core::connect::apps::claude_desktop
