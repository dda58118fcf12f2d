#pragma once

// The telemetry round on the records it reads and keeps and an outbox: the logs trimmed, the
// reporting round (setup and analytics bookkeeping, analytics batches, the device sample with the
// routing signals and report), then the route view at the round's instant, the status and the
// metrics message, the models offered to the coding apps, the Claude gateway and a connected-tools
// update.

#include <boost/asio/awaitable.hpp>

#include "core/daemon/command_handling.hpp"
#include "core/daemon/handler_outbox.hpp"
#include "core/daemon/state.hpp"
#include "core/state/desired.hpp"
#include "core/transport/publish.hpp"

namespace vurn_core::daemon {

// The records the telemetry round reads and keeps.
struct TelemetryRecords {
  Device& device;
  state::desired::DesiredState& desired;
  lifecycle::Models& models;
  TaskWatches& watches;
  Serving& serving;
  Apps& apps;
  Catalogue& catalogue;
  TelemetryInputs& inputs;
};

// One round; what it sends is left in `out`: the analytics batches handed out while `transport` is
// connected (their outcomes come back from the publisher), the status, then the metrics message
// (only when the device sample was taken: while a session is held, a model is installed, a route or
// a routing policy is in force or peer serving is on), then the Claude gateway and the
// connected-tools update.
boost::asio::awaitable<void> run_telemetry_round(const HandlerEnv& env, TelemetryRecords records,
                                                 const transport::MaybeTransport& transport, Outbox& out);

}  // namespace vurn_core::daemon
