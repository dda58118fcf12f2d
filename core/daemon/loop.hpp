#pragma once

// The agent's main loop: its seventeen sources waited on one event at a time (three signals, the
// end of the OS session, Brennix's inbox, background outcomes, the request queue, engine events,
// classifier detections, finished requests, the publisher's reports on analytics batches, log
// records and five timers: update check, upkeep, telemetry, reconnect and the finished-request
// batch), each handed to its handler, until one asks for the shutdown.

#include <optional>

#include "core/platform/session_end.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/signal.hpp"
#include "core/telemetry/log_forward.hpp"

namespace vurn_core::daemon {

struct Agent;

// What the loop listens on besides the agent's own queues: the signals (none where the agent
// does not listen for them), the end of the OS session and the log records to forward.
struct LoopResources {
  std::optional<runtime::SignalStream> sigint, sigterm, sighup;
  runtime::Receiver<platform::session_end::SessionEnding> session_end_rx;
  std::optional<runtime::Receiver<telemetry::log_forward::ForwardedLog>> log_record_rx;
};

// Runs the loop until a source asks for the shutdown (a signal, the end of the OS session, a
// local request to quit, or a staged update to commit).
runtime::Task<void> run_main_loop(Agent& agent, LoopResources& resources);

}  // namespace vurn_core::daemon
