#pragma once

// The commands that act on the device and the application: uninstalling, starting at login, the
// offered update, quitting, the other windows, the logs folder and Brennix's pages; the setup
// window's end; and the detached tasks that tidy up after them (deregistering a replaced or a
// forgotten device, asking for the update's restart).

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "app/src/ui/commands/env.hpp"
#include "core/foundation/error.hpp"
#include "core/state/session.hpp"

namespace tessaryn::ui::commands {

boost::asio::awaitable<Answer> uninstall_device(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> run_at_login(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> set_run_at_login(CommandEnv& env, const Args& args);
// The pages' update: waits as the tray's does and answers what the tray would tell, as
// {"outcome": "updated", "latest" or "failed", "title", "sentence", "details"}; fails only when the
// agent can't be asked.
boost::asio::awaitable<Answer> apply_update(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> quit_app(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> open_preferences(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> open_setup(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> open_workspace(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> open_logs(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> open_control(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> open_control_routing(CommandEnv& env, const Args& args);

// The empty marker `open-preferences` in the `state` folder.
vurn_core::Result<void, vurn_core::CoreError> write_open_preferences_marker(const std::filesystem::path& root);

// The setup window has been destroyed (main thread): the sign-in under way is dropped and, in a
// setup-only run, the agent is asked to shut down.
void handle_setup_window_destroyed(CommandEnv& env);

// Quitting: `Shutdown` for the agent from a detached task; returns at once.
void request_quit(CommandEnv& env);
// The tray's update: the marker, then `UpdateApply` from a detached task, which waits for what
// became of it and tells the person.
void apply_update_in_background(CommandEnv& env);

// What a person who asked for an update is told of its outcome (the agent's answer, or none).
Notice update_notice(const std::optional<vurn_core::daemon::UpdateOutcome>& outcome);

// The detached tasks.
boost::asio::awaitable<void> deregister_replaced_device(ControlClientFactory control_client,
                                                        vurn_core::state::session::Session replaced);
boost::asio::awaitable<void> forget_device(ControlClientFactory control_client, std::filesystem::path root,
                                           vurn_core::daemon::RequestSender requests);
// Asks the agent for the update and waits for what became of it (none when it didn't say in time);
// the marker stays only for an update on its way to a restart. Fails when the agent can't be asked.
boost::asio::awaitable<vurn_core::Result<std::optional<vurn_core::daemon::UpdateOutcome>, vurn_core::CoreError>>
update_and_wait(std::filesystem::path marker, vurn_core::daemon::RequestSender requests,
                vurn_core::runtime::Clock& clock);
boost::asio::awaitable<void> request_update_restart(std::filesystem::path marker,
                                                    vurn_core::daemon::RequestSender requests,
                                                    vurn_core::runtime::Clock& clock, CommandWindows& windows);

}  // namespace tessaryn::ui::commands
