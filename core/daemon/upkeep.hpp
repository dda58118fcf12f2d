#pragma once

// The 5 s upkeep round on the records it keeps and an outbox: connected apps first; then, once
// the loop's router watchdog has run, log trimming, models whose port another program holds,
// load times, catalogue names, held-back downloads, the status, the confirmation of a fresh
// update, and a nudge of the engine worker.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/daemon/app_upkeep.hpp"
#include "core/daemon/channels.hpp"
#include "core/daemon/command_handling.hpp"
#include "core/daemon/handler_outbox.hpp"
#include "core/daemon/state.hpp"
#include "core/telemetry/device.hpp"

namespace vurn_core::daemon {

// What the upkeep runs with besides the records: the handlers' environment, where its passes
// run, the request queue they report on, and the connect engine's passes.
struct UpkeepEnv {
  const HandlerEnv& handler;
  boost::asio::any_io_executor executor;
  RequestSender request_tx;
  const AppUpkeepCalls& calls;
};

// The records the upkeep reads and keeps; `update_confirm_ticks` counts the rounds left before
// a fresh update is confirmed healthy.
struct UpkeepRecords {
  Device& device;
  state::desired::DesiredState& desired;
  lifecycle::Models& models;
  TelemetryInputs& inputs;
  Serving& serving;
  Apps& apps;
  Catalogue& catalogue;
  std::uint8_t& update_confirm_ticks;
};

// Step 1: collects the pass over waiting app changes, or starts one when a waiting change is due
// (not seen before, or due again within a second). Step 2: settles an app change that a command
// left cut short, then disconnects the apps whose session ended. A change of app configuration switches the Claude
// gateway, raises the connect revision and asks for the status.
boost::asio::awaitable<void> run_app_changes_upkeep(const UpkeepEnv& env, UpkeepRecords records, Outbox& out);
boost::asio::awaitable<void> disconnect_ended_apps(const UpkeepEnv& env, UpkeepRecords records, Outbox& out);

// Steps 4-11, after the router watchdog; `connected`: a Brennix session is held.
boost::asio::awaitable<void> run_upkeep_round(const UpkeepEnv& env, UpkeepRecords records, bool connected,
                                              Outbox& out);

// What the connect folder holds, looked at again only when its watch saw a change (a command in
// another process, the pages, the agent's own passes); a missing folder holds nothing. Without a
// watch both answers are true, so every pass runs.
boost::asio::awaitable<ConnectFolderLook> look_at_connect_folder(const std::filesystem::path& root, Apps& apps);

// Starts one connected-tools update when the latest round's list differs from the one the apps were
// last brought in line with, or a retry is due, and the engine runs every serving model (or a port
// the apps are given isn't the agent's, and they are taken off it at once).
void maybe_start_tools_update(const UpkeepEnv& env, Apps& apps, bool engine_ready);

// The log trim task (blocking): trims the logs folder, with `sweep` sweeps stale temporary
// siblings, and measures the free space on the data root's volume with `storage` (none when
// unknown).
std::optional<std::uint64_t> run_log_trim_task(const std::filesystem::path& root,
                                               telemetry::device::StorageReader& storage, bool sweep = true);
// Runs that task on the blocking pool and keeps its figure; without `force` only when the last
// trim is 60 s old or more. The sweep, which walks the whole data root, comes at most once an hour:
// what it removes is left only by a writer killed mid-write, and walking the root every telemetry
// round was most of what an idle agent did.
boost::asio::awaitable<void> trim_logs_if_due(const HandlerEnv& env, TelemetryInputs& inputs, Serving& serving,
                                              bool force);

}  // namespace vurn_core::daemon
