#pragma once

// Pointing coding apps at this device from a terminal and taking them off it again: `connect`
// (the list of apps, one app's connect, or only the preview of what it would write),
// `disconnect` (one app, or every app, also as `uninstall`'s step), and the hidden
// `finish-disconnects` that a quitting agent starts to put apps back once they close.
//
// The work on the apps' files is the connect engine's (core/connect): every change runs through
// its change runner under the connect lock, on the blocking pool. What is done goes to `out`;
// "note: " and "warning: " lines to `err`. After every connect and disconnect a running agent is
// told that the connected apps changed.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/cli.hpp"
#include "app/src/runner.hpp"
#include "core/connect/integration.hpp"

namespace tessaryn {

// `connect --list` and `connect TOOL`.
boost::asio::awaitable<CommandResult> run_connect_command(CliCommand::Connect command, CliContext& ctx);
// `disconnect TOOL` and `disconnect --all`.
boost::asio::awaitable<CommandResult> run_disconnect_command(CliCommand::Disconnect command, CliContext& ctx);
// `finish-disconnects [--after PID]`: at most one per data root (a second copy ends at once).
boost::asio::awaitable<CommandResult> run_finish_disconnects_command(CliCommand::FinishDisconnects command,
                                                                     CliContext& ctx);

// Undoes the connections of every app and cancels their waiting changes, reporting each. While
// uninstalling, a running app's change is not left waiting, a failed app disconnect has its
// records put back directly (and is not counted) and the Codex model catalog goes too. Fails with
// "{} connection(s) couldn't be undone" when connections remain.
boost::asio::awaitable<Result<void, CoreError>> disconnect_apps(CliContext& ctx, bool uninstalling);

// Tells a running agent that the connected apps changed, then hands it the app-change records this
// process noted. Never fails: an agent that does not answer is no error.
boost::asio::awaitable<void> notify_agent_connect_changed(CliContext& ctx);

// Notes and warnings on `err`, the lines and then the later lines on `out`.
void print_change_report(const vc::connect::ChangeReport& report, CliContext& ctx);

// The app a file of the connect folder belongs to: the stem of a ".change" file; otherwise the
// stem up to its last "-", "waiting list" for `pending.damaged` and "paused apps" for any other
// stem without one.
std::string change_record_stem(const std::filesystem::path& path);
// Whether the file name's extension is exactly "change" or "prepared" (".change" has none).
bool is_change_journal_file(const std::filesystem::path& path);

}  // namespace tessaryn
