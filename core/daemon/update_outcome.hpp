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
#include "core/facts/settings.hpp"
#include "core/lifecycle/queues.hpp"

namespace vurn_core::daemon {

// Where a failure's words end and its exact text begins.
inline constexpr std::string_view kUpdateDetailsLead = "\ndetails: ";

// A failure's text taken apart again: its sentence, and the exact text after it (empty if none).
struct UpdateFailureWords {
  std::string sentence;
  std::string details;
};
UpdateFailureWords update_failure_words(std::string_view text);

// A failed check of the latest version (`error` is the failure's text).
CoreError update_check_failure(std::string_view error);

// Why an update can't be applied to the data root, when it has no installed program to replace.
std::optional<CoreError> no_installed_program(const std::filesystem::path& root, const facts::Settings& settings);

// What a staging came to, for the callers waiting for it.
UpdateOutcome staging_outcome(const JobEvent::UpdateStaged& staged);

// Answers every caller waiting for a staging with its outcome.
void answer_update_waiters(LocalCommands& commands, const UpdateOutcome& outcome);

}  // namespace vurn_core::daemon
