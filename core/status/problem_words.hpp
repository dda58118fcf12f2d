#pragma once

// What the windows say about a failure: one short sentence a person can act on, chosen from where
// the failure lies (carried beside it, or else the kind its text names: "artifact store: ",
// "control api: ", ...) and what it says about the cause (refused or timed-out connections, a full disk, a
// damaged file, too little memory). The exact text stays beside it for the Details a person can
// copy; this sentence depends only on that text and on what failed, so the same failure reads the
// same from one refresh to the next even when its exact text differs in a word.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/status/records.hpp"

namespace vurn_core::status {

// What was being done when the failure happened.
enum class ProblemSubject {
  ModelLoad,      // an engine loading a model
  ModelDownload,  // a model's files coming from the model store
  AgentProblem,   // a warning or error the agent logged (the health list)
  SignIn,         // signing this computer in to Brennix from the setup window
};

// `cause`: where the failure lies, as the failure itself carries it (a model's load failure);
// none for a failure known only by its text (a logged line, a sign-in's answer), which is then
// read from the kind its text names.
std::string problem_sentence(ProblemSubject subject, std::string_view detail,
                             std::optional<engines::FailureCause> cause = std::nullopt);

// A logged problem as one line of a list read without its neighbours (`tessaryn status`'s recent
// problems): the cause's sentence after what failed ("Update check failed: can't reach the
// network. Check this computer's connection."), or the sentence alone when the line names no event
// or is a model's failed load or download (that sentence names what failed, as the windows say it).
std::string recent_problem_sentence(std::string_view detail);

// A sentence that goes on after a colon: its first word in lower case, names keeping their capital.
std::string sentence_after_colon(std::string sentence);

// Whether the failure's text says the peer could not be reached at all (refused, timed out, no
// such host), as the HTTP client and the operating system word it.
bool names_unreachable_peer(std::string_view detail);

// The snapshot's JSON as the windows read it: beside each model's `load_error` and
// `download_error` its sentence as `load_problem` and `download_problem`, and beside each recent
// problem's `message` its sentence as `summary`. The exact texts stay as they are.
json::Value status_json_for_windows(const StatusSnapshot& snapshot);

}  // namespace vurn_core::status
