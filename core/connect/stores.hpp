#pragma once

// The small stores of the connect folder, each read whole and written whole under a mutex of its
// own (after the connect lock and pending.lock when those are held): the connect prompt's
// invitations (`invitations.json`) and the apps connected for one session (`sessions.json`). A
// missing, unreadable or invalid file reads as empty, and the next write replaces it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/records.hpp"
#include "core/foundation/error.hpp"
#include "core/json/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::connect {

// ---- invitations.json -------------------------------------------------------------------------

// The prompt is shown at most once in this many seconds per app, and never after two refusals.
inline constexpr std::uint64_t kInvitationInterval = 604800;
inline constexpr std::uint32_t kInvitationRefusalLimit = 2;

// The connect prompt's record of one app.
struct Invitation {
  bool suppressed = false;  // the user asked not to be asked again
  std::uint32_t shown = 0;
  std::uint32_t refusals = 0;
  std::optional<std::uint64_t> last_shown;  // Unix seconds

  bool is_default() const { return !suppressed && shown == 0 && refusals == 0 && !last_shown; }
  friend bool operator==(const Invitation&, const Invitation&) = default;
};
Result<Invitation, json::Error> read_json(const json::Value& v, json::Tag<Invitation>);

using Invitations = std::map<std::string, Invitation>;  // app id -> record, in byte order

std::string invitations_text(const Invitations& map);

// The whole map; never fails.
Invitations read_invitations(const std::filesystem::path& connect_dir);
// The app's record, the default one when there is none.
Invitation read_invitation(const std::filesystem::path& connect_dir, std::string_view app);
// Whether the prompt may be shown now for the app, recording the showing when it may. The file
// is written even when the answer is no (with a default record for an app it lacked).
Result<bool, CoreError> invitation_for_prompt(const std::filesystem::path& connect_dir, std::string_view app,
                                              std::uint64_t now);
// The user declined.
Result<void, CoreError> record_invitation_refusal(const std::filesystem::path& connect_dir, std::string_view app);
// The user asked not to be asked again (true), or undid it (false: a record then back to the
// default goes).
Result<void, CoreError> record_invitation_dont_ask(const std::filesystem::path& connect_dir, std::string_view app,
                                                   bool suppressed);
// The prompt starts afresh for the app.
Result<void, CoreError> clear_invitation(const std::filesystem::path& connect_dir, std::string_view app);

// ---- sessions.json ------------------------------------------------------------------------------

// The records as stored; never fails.
std::vector<Session> read_app_sessions(const std::filesystem::path& connect_dir);
// Writes the list; an empty list removes the file (a missing one is no error).
Result<void, CoreError> write_app_sessions(const std::filesystem::path& connect_dir, const std::vector<Session>& list);
bool has_app_session(const std::filesystem::path& connect_dir, std::string_view app);
// Removes the app's records; writes only when one was removed.
Result<void, CoreError> forget_app_session(const std::filesystem::path& connect_dir, std::string_view app);
// Replaces the app's records by one, at the end.
Result<void, CoreError> remember_app_session(const std::filesystem::path& connect_dir, std::string_view app,
                                             std::vector<Proc> processes);

}  // namespace vurn_core::connect
