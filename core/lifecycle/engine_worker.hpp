#pragma once

// The agent's engine worker: the reconciler with the engine set, started with the agent. The
// engines send their events on the agent's engine-event queue, classifier engines their results
// on the classifier queue; the reconciler reads the agent's reconcile queue and answers on the
// job event queue, whose ends come back in the EngineWorker.
// The engines' sidecar logs read the agent's free-space figure (kept in the engine context).

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/lifecycle/engine_set.hpp"
#include "core/engines/context.hpp"
#include "core/engines/engine_event.hpp"
#include "core/lifecycle/queues.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::lifecycle {

// The reconciler's ends, as it hands them back when it starts: its reconcile queue and job events.
struct EngineWorker {
  ReconcileSender reconcile_tx;
  JobEventReceiver job_events_rx;
  // For the agent's own background jobs (model file removals, downloads).
  JobEventSender job_events_tx;
};
using EngineWorkerStart = std::function<EngineWorker(
    const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
    runtime::Sender<ClassifierDetection> classifier_tx, runtime::Sender<engines::EngineEvent> engine_events_tx,
    std::shared_ptr<engines::EngineContext> engines)>;

// The language-model engine works with `engines`.
EngineWorker start_engine_reconciler(const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                                     runtime::Clock& clock, runtime::Sender<ClassifierDetection> classifier_tx,
                                     runtime::Sender<engines::EngineEvent> engine_events_tx,
                                     std::shared_ptr<engines::EngineContext> engines,
                                     engine_set::EngineSetOptions options = {});

}  // namespace vurn_core::lifecycle
