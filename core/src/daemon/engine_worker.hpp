#pragma once

// The agent's engine worker: the reconciler with the engine set, reached through the agent's
// reconcile queue. Each request is handed over as the reconciler's own kind (a reconcile as an
// apply that reports back, an uninstall as an apply-and-report, a nudge as a build fetch...), and
// what the reconciler reports comes back as the agent's job events (`WorkFinished`,
// `ModelReleased`, `EnginesChanged`) beside the engine events it forwards. The engines' sidecar
// logs read the agent's free-space figure (process_free_disk_bytes).

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "vurn_core/daemon/engine_set.hpp"
#include "vurn_core/daemon/mod.hpp"

namespace vurn_core::daemon {

EngineWorker start_engine_reconciler(const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                                     runtime::Clock& clock, runtime::Sender<EngineEvent> engine_events_tx,
                                     engine_set::EngineSetOptions options = {});

}  // namespace vurn_core::daemon
