#include "core/daemon/update_outcome.hpp"

#include <fmt/format.h>

#include "core/facts/settings.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/root.hpp"
#include "core/lifecycle/reconciler.hpp"
#include "core/status/problem_words.hpp"

namespace vurn_core::daemon {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The sentence, then the exact text for whoever needs it (unless it says nothing more).
CoreError said(std::string sentence, std::string_view exact) {
  if (!exact.empty() && !has(sentence, exact)) sentence += fmt::format("{}{}", kUpdateDetailsLead, exact);
  return CoreError::other(std::move(sentence));
}

std::string check_words(std::string_view error) {
  if (status::names_unreachable_peer(error)) {
    return "can't reach Brennix to ask for the latest version; check this computer's connection and try again "
           "later";
  }
  if (error.starts_with("control api: "))
    return "Brennix didn't answer the question for the latest version; try again later";
  return "Brennix's answer about the latest version couldn't be read; try again later";
}

std::string staging_words(std::string_view error) {
  if (error.starts_with("checksum mismatch")) {
    return "checksum mismatch; the download doesn't match the release's published checksum, so nothing was "
           "changed";
  }
  if (error.starts_with("size mismatch") || error.starts_with("download stalled")) {
    return "the download was cut short; nothing was changed, try again later";
  }
  if (has(error, "was rolled back on this device")) {
    return "it failed to start here before and was rolled back, so it isn't applied again";
  }
  if (error.starts_with("staged binary failed verification")) {
    return "the downloaded program didn't pass its trial run, so nothing was changed";
  }
  if (error.starts_with("redirected")) {
    return "the release store sent the download on to an address Vurn doesn't follow (only https:// or this "
           "computer, a few times at most), so nothing was changed";
  }
  if (error.starts_with("download larger than")) {
    return "the release package is larger than any program of Vurn's can be, so it was refused and nothing was "
           "changed";
  }
  if (error.starts_with("no tessaryn binary"))
    return "the release package holds no program, so nothing was changed";
  if (error.starts_with("no valid sha256")) {
    return "the release store lists no checksum for this computer's package, so nothing was changed";
  }
  if (has(error, "no space left") || has(error, "disk quota"))
    return "the disk is full; free some space and try again";
  if (has(error, "ermission denied") || has(error, "ead-only file system")) {
    return "Vurn can't write to its data folder; check that this account may write there";
  }
  if (has(error, "(404)")) return "the release store has no package for this release; nothing was changed";
  if (has(error, "HTTP status"))
    return "the release store refused the download; nothing was changed, try again later";
  if (status::names_unreachable_peer(error) || error.starts_with("no answer within")) {
    return "can't reach the release store; try again later";
  }
  return "nothing was changed; the reason is below";
}

}  // namespace

UpdateFailureWords update_failure_words(std::string_view text) {
  const auto cut = text.find(kUpdateDetailsLead);
  if (cut == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, cut)), std::string(text.substr(cut + kUpdateDetailsLead.size()))};
}

std::optional<CoreError> no_installed_program(const std::filesystem::path& root, const facts::Settings& settings) {
  const std::filesystem::path installed = root_binary_path(root);
  std::error_code ec;
  if (std::filesystem::is_regular_file(installed, ec)) return std::nullopt;
  return CoreError::other(fmt::format(
      "there is no installed program at {} for an update to replace; install this copy with `{}` first",
      display_path(installed), facts::cli_command_hint(settings, "service install")));
}

CoreError update_check_failure(std::string_view error) {
  if (error == lifecycle::reconciler::kUpdatesUnavailable) return CoreError::other(std::string(error));
  return said(fmt::format("couldn't check for an update: {}", check_words(error)), error);
}

namespace {

// A failed staging: "update to 2.6.0 failed: ..." once the check had named the release.
CoreError update_staging_failure(const JobEvent::UpdateStaged::Failed& failed) {
  const std::string_view error = failed.error;
  if (error.starts_with("refusing the release store")) {
    return said("updates are off: the release store's address is neither https nor on this computer", error);
  }
  if (!failed.version) return update_check_failure(error);
  return said(fmt::format("update to {} failed: {}", *failed.version, staging_words(error)), error);
}

}  // namespace

UpdateOutcome staging_outcome(const JobEvent::UpdateStaged& staged) {
  if (const auto* f = std::get_if<JobEvent::UpdateStaged::Failed>(&staged.result))
    return fail(update_staging_failure(*f));
  if (const auto* s = std::get_if<JobEvent::UpdateStaged::Staged>(&staged.result)) {
    return UpdateOutcome(std::optional<std::string>(s->version));
  }
  return UpdateOutcome(std::optional<std::string>{});
}

void answer_update_waiters(LocalCommands& commands, const UpdateOutcome& outcome) {
  for (auto& w : commands.update_waiters) w.send(UpdateOutcome(outcome));
  commands.update_waiters.clear();
}

}  // namespace vurn_core::daemon
