#pragma once

// The keeper of the listening sockets an update's restart hands to the new program: a small
// process of the program that hands them over (its hidden command `keep-listeners`), holding a
// copy of each until the new program says it serves on them. A new program that fails at its start
// (it exits, or the exec itself fails) lets its copies go with it; the keeper's still hold the
// ports the apps are pointed at, so that no other account can take one while an app names it,
// until the keeper has put the apps back and lets them go.
//
// The two talk over a socket pair: the keeper's end is its standard input; the other end goes to
// the new program, kept open across the exec and named in kHandOverNoteVariable. Over it the
// running copy sends the listeners (one byte with them attached), the keeper answers "kept\n",
// and the new program writes "serving\n" once it serves. The end of the stream without that word
// means no copy is left that will serve.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vurn_core::platform::listener_keeper {

// Names the new program's end of the socket pair: read once by it at its start.
inline constexpr const char* kHandOverNoteVariable = "TESSARYN_HAND_OVER_NOTE";
// The keeper's hidden command.
inline constexpr std::string_view kKeeperCommand = "keep-listeners";
inline constexpr std::string_view kServingWord = "serving\n";

// Starts the keeper (this program's own file, for `root`) with copies of `listeners` and waits for
// it to say it holds them: the other end of the socket pair (close-on-exec), or none when the
// keeper didn't start or didn't answer within a few seconds (then none is kept).
std::optional<int> start_listener_keeper(const std::filesystem::path& root, std::span<const int> listeners);

// The keeper's side: the listeners the running copy sent over `note` (said kept once taken);
// empty when none came.
std::vector<int> take_kept_listeners(int note);

// How the keeper's wait ended.
enum class KeeperEnd {
  Serving,  // the new program said it serves
  Gone,     // no copy is left to say so, or the keeper was asked to stop
};
// Waits on `note` for the word, or for one of the signals blocked in `stop_signals` (read through a
// signal descriptor).
KeeperEnd wait_for_serving(int note, int stop_signals);

// The new program's side: says it serves on `note` and closes it.
void say_serving(int note);

}  // namespace vurn_core::platform::listener_keeper
