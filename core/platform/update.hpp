#pragma once

// The agent's side of self-update as far as this build has it: the boot guard, the update record,
// the version check and committing a staged update. Self-update is not available yet: the guard
// passes, there is never an update record, the version check fails (the caller logs it at DEBUG)
// and staging fails without downloading or running anything.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/control/api.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::platform::update {

inline constexpr std::string_view kUpdatesUnavailable = "self-update is not available in this build";

// Counts boot attempts of a pending update and rolls back after repeated failures.
Result<void, CoreError> run_update_boot_guard(const std::filesystem::path& root);

// The pending update's record (`update.json` in the `state` folder).
struct UpdateRecord {
  std::string version;
};
std::optional<UpdateRecord> load_update_record(const std::filesystem::path& root);

// The newest version when it is newer than this one, nothing when this one is the newest.
boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> fetch_latest_version(
    control::ControlApi& client);

// Stages the newest program; the failure text, or the version staged (none: nothing newer).
boost::asio::awaitable<Result<std::optional<std::string>, std::string>> stage_update(
    control::ControlApi& client, bool headless);

// Marks the pending update healthy and removes the kept previous program.
void confirm_update_healthy(const std::filesystem::path& root);

// Moves the staged program into place (the previous one aside under `previous`).
Result<void, CoreError> commit_staged_update(const std::filesystem::path& root);

// Replaces the process with this program running the hidden `run` command; returns only on
// failure.
CoreError reexec_as_run();

// The error and its causes on one line ("http: request failed: connection refused").
std::string error_chain_text(const CoreError& error);

}  // namespace vurn_core::platform::update
