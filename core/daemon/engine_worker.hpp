#pragma once

// The agent's engine worker: the reconciler with the engine set, started with the agent. The
// engines send their events on the agent's engine-event queue, classifier engines their results
// on the classifier queue; the reconciler reads the agent's reconcile queue and answers on the
// job event queue, whose ends come back in the EngineWorker.
// The engines' sidecar logs read the agent's free-space figure (kept in the engine context).

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "core/daemon/engine_set.hpp"
#include "core/daemon/mod.hpp"

namespace vurn_core::daemon {

// The language-model engine works with `engines`.
EngineWorker start_engine_reconciler(const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                                     runtime::Clock& clock, runtime::Sender<ClassifierDetection> classifier_tx,
                                     runtime::Sender<EngineEvent> engine_events_tx,
                                     std::shared_ptr<engines::EngineContext> engines,
                                     engine_set::EngineSetOptions options = {});

}  // namespace vurn_core::daemon
