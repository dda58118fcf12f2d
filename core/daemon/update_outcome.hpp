#pragma once

// What a person who asked for an update check or an update on this computer is told once the
// agent knows: the version found or staged, none when nothing newer is published, or the failure
// said in words, with the exact text after a "details:" line for whoever needs it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/daemon/channels.hpp"
#include "core/daemon/state.hpp"
#include "core/lifecycle/queues.hpp"

namespace vurn_core::daemon {

// A failed check of the latest version (`error` is the failure's text).
CoreError update_check_failure(std::string_view error);

// Why an update can't be applied to the data root, when it has no installed program to replace.
std::optional<CoreError> no_installed_program(const std::filesystem::path& root);

// What a staging came to, for the callers waiting for it.
UpdateOutcome staging_outcome(const JobEvent::UpdateStaged& staged);

// Answers every caller waiting for a staging with its outcome.
void answer_update_waiters(LocalCommands& commands, const UpdateOutcome& outcome);

}  // namespace vurn_core::daemon
