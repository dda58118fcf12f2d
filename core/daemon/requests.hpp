#pragma once

// Requests to the agent from the user interface, the control socket and the agent's own
// background tasks, carried out on the records they change and an outbox.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/daemon/channels.hpp"
#include "core/daemon/command_handling.hpp"
#include "core/daemon/handler_outbox.hpp"
#include "core/daemon/state.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/model_settings.hpp"
#include "core/telemetry/health.hpp"

namespace vurn_core::daemon {

// The records the requests read and change, with the window's show counter and the agent's
// recent problems.
struct RequestRecords {
  Device& device;
  state::desired::DesiredState& desired;
  lifecycle::Models& models;
  TelemetryInputs& inputs;
  const Serving& serving;
  LocalCommands& commands;
  Apps& apps;
  Catalogue& catalogue;
  state::model_settings::ModelSettingsMap& model_settings;
  telemetry::health::ProblemList& problems;
  runtime::WatchSender<std::uint64_t>& show_window_tx;

  CommandRecords command() const { return CommandRecords{device, desired, models, inputs, serving}; }
};

// One request; true for a shutdown request.
boost::asio::awaitable<bool> handle_request(const HandlerEnv& env, RequestRecords records, Outbox& out,
                                            AgentRequest request);

}  // namespace vurn_core::daemon
