#pragma once

// Self-update: the check for a newer release, staging it (download, checksum, unpacking and a
// trial run), the update record `state/update.json` that follows the new program across restarts,
// the boot guard that counts its starts and rolls it back on the fourth unconfirmed one, the
// promotion of the staged program at shutdown, and the confirmation.
//
// Downloaded programs are authenticated only by the TLS of the release store: its base must be
// https:// or a loopback host, and redirects are not followed. The published SHA-256 comes from
// the same store, so it only catches a download cut short or damaged on the way; a package whose
// sum differs is never run.
//
// The installed program is never missing from its place: promotion and roll-back link the program
// they replace to its new name first and then rename the other one over it, so a crash in between
// leaves one of the two installed. A roll-back moves the programs before it marks the record, and
// the next start finishes one stopped on either side of the mark.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/control/api.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/version.hpp"
#include "core/json/error.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::platform::update {

inline constexpr std::chrono::seconds kVerifyLimit{60};
inline constexpr std::string_view kPackageStem = "tessaryn-vurn";

// ---- the update record ---------------------------------------------------------------------------

enum class UpdatePhase { Pending, RolledBack };

struct UpdateRecord {
  std::string from;  // the version that staged the update
  std::string to;    // the staged version
  UpdatePhase phase = UpdatePhase::Pending;
  std::uint32_t attempts = 0;  // starts of `to` counted by the boot guard
  friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

// Two-space indent, one key a line (from, to, phase, attempts), nothing after the closing brace.
std::string render_update_record(const UpdateRecord& record);
// All four keys present and valid; `phase` "pending" or "rolled_back", `attempts` a u32.
Result<UpdateRecord, json::Error> parse_update_record(std::string_view text);

std::filesystem::path update_record_path(const std::filesystem::path& root);
// root/tessaryn-staged.
std::filesystem::path staged_binary_path(const std::filesystem::path& root);

// The record; none when the file is missing, unreadable or not a valid record.
std::optional<UpdateRecord> load_update_record(const std::filesystem::path& root);
Result<void, CoreError> save_update_record(const std::filesystem::path& root, const UpdateRecord& record);
// Writes the record through write_file_atomic (not owner-only).
Result<void, CoreError> write_update_record_file(const std::filesystem::path& path, const UpdateRecord& record);

// ---- boot guard, promotion, roll-back, confirmation ----------------------------------------------

// Replaces the process with the installed program; returns only on failure.
using ExecInstalled = std::function<CoreError(const std::filesystem::path& root)>;

// Counts a start of a pending update of `running_version`; clears a pending update of another
// version; on the fourth start rolls back and hands the process to the restored program through
// `exec` (the platform's exec_installed_program when empty). A saved record that fails is
// returned; a successful roll-back does not return.
Result<void, CoreError> run_update_boot_guard(const std::filesystem::path& root,
                                              std::string_view running_version = agent_version(),
                                              const ExecInstalled& exec = {});

// Run by the program a pending update replaced, from the service's failure handler once the
// service has stopped restarting (its start limit): the new program may have died before its own
// guard could count a start (a missing library, a crash before `main`). Counts that start, puts
// this program back in its place and marks the record rolled back; false when no pending update
// of another version with a previous program is there.
Result<bool, CoreError> roll_back_after_failed_starts(const std::filesystem::path& root,
                                                      std::string_view running_version = agent_version());

// What a staging cut short left: every name in the data root that begins with the staged program's
// (its download, unpacking or the program itself) and the release packages in the state folder.
// The staged program of a rolled-back update stays. Only where no staging can run: at start, once
// this agent holds the data root.
void sweep_stale_staging(const std::filesystem::path& root);

// The staged program becomes the installed one, the installed one becomes previous/tessaryn. On
// failure the installed program is the one that was installed.
Result<void, CoreError> promote_staged_binary(const std::filesystem::path& root);
// The previous program becomes the installed one again; the failing one stays as the staged one.
Result<void, CoreError> restore_previous_binary(const std::filesystem::path& root);
Result<void, CoreError> remove_previous_binary(const std::filesystem::path& root);
// A pending update of `running_version` is confirmed: the record and the previous program go (the
// removal's result is returned). Any other record is left alone.
Result<void, CoreError> confirm_update_healthy(const std::filesystem::path& root,
                                               std::string_view running_version = agent_version());

// ---- the update check ----------------------------------------------------------------------------

// Where releases come from, as the settings name them.
struct ReleaseSources {
  std::string release_base;  // the release store's base (TESSARYN_RELEASE_BASE or the built-in one)
  // The latest-version answer's address (TESSARYN_VERSION_CHECK_URL); none: the control API's.
  std::optional<std::string> version_check_url;
  friend bool operator==(const ReleaseSources&, const ReleaseSources&) = default;
};
ReleaseSources release_sources(const facts::Settings& settings);

// The published latest version (at `check_url` when set, else the control API's address) exactly
// as received when it is newer than `running_version`; none when it is not.
boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> fetch_latest_version(
    control::ControlApi& client, std::optional<std::string> check_url,
    std::string running_version = std::string(agent_version()));

// The version text of an answer as staging uses it: Unicode white space trimmed and leading "v"s
// dropped; an empty form, or one with anything but ASCII letters, digits, ".", "-" and "+", is
// "unusable version in the update answer".
Result<std::string, CoreError> usable_version(std::string_view answer);

// ---- staging ---------------------------------------------------------------------------------------

// tessaryn-vurn-desktop-linux-x64.AppImage or tessaryn-vurn-headless-linux-x64.tar.gz.
std::string release_package_name(bool headless);
// base/v{version}/{package}.
std::string release_artifact_url(std::string_view base, std::string_view version, bool headless);
// The package's SHA-256 (lower case) in a checksums.txt text.
std::optional<std::string> find_release_checksum(std::string_view checksums, std::string_view package);
// Writes the first regular file named `tessaryn` (at any depth) of a gzip-compressed tar to
// `staged`.
Result<void, CoreError> extract_update_archive(const std::filesystem::path& archive,
                                               const std::filesystem::path& staged);
// Runs the staged program with --version (at most kVerifyLimit on `clock`); it passes when it
// exits 0 and prints `expected` as a whole word. A failing program is removed.
Result<void, CoreError> verify_staged_binary(const std::filesystem::path& staged, std::string_view expected,
                                             runtime::Clock& clock);

// More than any program of ours is: a package past it is no release (an endless body would fill
// the disk).
inline constexpr std::uint64_t kPackageLimit = std::uint64_t{512} * 1024 * 1024;

struct StagingContext {
  std::filesystem::path root;
  ReleaseSources sources;
  std::shared_ptr<http::Client> downloads;
  runtime::Clock* clock = nullptr;  // the agent's; its limits run on it
  std::string running_version = std::string(agent_version());
  // Given the version as soon as the check names one, so that a failure after it can say which
  // release failed.
  std::optional<std::string>* found = nullptr;
  // The largest package taken: past it the download is refused and what was written removed.
  std::uint64_t package_limit = kPackageLimit;
};

// Handles one staging request: the staged version, none when nothing newer is published, or the
// failure (its text() is what the command result carries).
boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> stage_update(
    StagingContext context, std::shared_ptr<control::ControlApi> client, bool headless);

}  // namespace vurn_core::platform::update
