#pragma once

// The reconciler: the one task between the agent's main loop and the engines. The daemon puts
// reconcile requests on one unbounded queue; the reconciler turns them into work on the engine
// tasks' shared records (one engine task per engine of the engine set) and never waits for an
// engine itself. Reports go back on the engine-event queue (64 entries): the engines' health from
// a relay task, and the outcome of each request that asked for one from a short waiter task.
//
// Applies that only carry a newer desired state are coalesced: the applies already queued behind
// one are applied once, with the newest state and one generation, and each of them that asked for
// a report still gets its own. A waiter is done once every engine it waits for reports an outcome
// of that generation or a newer one. A request that reports carries the change permit its sender
// took (daemon::send_reconcile_request) until its report is out.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vurn_core/daemon/engine_event.hpp"
#include "vurn_core/daemon/engine_task.hpp"
#include "vurn_core/engines/mod.hpp"
#include "vurn_core/runtime/channel.hpp"
#include "vurn_core/runtime/clock.hpp"
#include "vurn_core/runtime/runtime.hpp"
#include "vurn_core/runtime/sync.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::daemon::reconciler {

using engine_task::ReconcileItem;
using engine_task::ReconcileRequest;

inline constexpr std::size_t kEngineEventCapacity = 64;

using EngineEventSender = runtime::Sender<EngineEvent>;

// A staged update on its way to the update-staging task, with the permit it gives back once it
// has reported.
struct StagingItem {
  ReconcileRequest::StageUpdate update;
  std::optional<runtime::Permit> permit;
};

// The update-staging task: the data root, its queue, the HTTP client and an engine-event sender.
using StagingTask = std::function<boost::asio::awaitable<void>(std::filesystem::path, runtime::Receiver<StagingItem>,
                                                               std::shared_ptr<http::Client>, EngineEventSender)>;
// The body of one engine task.
using EngineTaskBody = std::function<boost::asio::awaitable<void>(engine_task::EngineTaskState)>;

struct ReconcilerConfig {
  std::filesystem::path root;
  engines::EngineSet engines;  // in engine-set order; the reconciler takes them over
  std::shared_ptr<http::Client> client;
  std::optional<EngineEventSender> events;  // set by reconciler_queues
  boost::asio::any_io_executor executor;    // where the reconciler and its tasks run
  runtime::Clock* clock = &runtime::Clock::system();
  // None: staged updates are dropped and their permits given back.
  StagingTask staging;
  EngineTaskBody run_engine_task = engine_task::run_engine_task;
};

struct ReconcilerHandle {
  runtime::UnboundedSender<ReconcileItem> requests;
  EngineEventSender events;                     // for the daemon's own producers
  runtime::Receiver<EngineEvent> event_rx;      // read by the main loop
  runtime::JoinHandle<void> task;               // the reconciler task
};

// The queues and the semaphore, with the engine-event sender put into `config`; the receiving
// end of the reconcile queue goes to `rx`. start_reconciler is this followed by spawning
// run_reconciler.
ReconcilerHandle reconciler_queues(ReconcilerConfig& config, runtime::Receiver<ReconcileItem>& rx);
boost::asio::awaitable<void> run_reconciler(ReconcilerConfig config, runtime::Receiver<ReconcileItem> rx);
ReconcilerHandle start_reconciler(ReconcilerConfig config);

// No failure: none; one: its text; several: "<engine>: <text>" joined by "; ", in engine order.
std::optional<std::string> summarize_failures(const std::vector<std::pair<std::string, std::string>>& failures);

}  // namespace vurn_core::daemon::reconciler
