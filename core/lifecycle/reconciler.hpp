#pragma once

// The reconciler: the one task between the agent's main loop and the engines. It reads the
// agent's reconcile requests from one unbounded queue (ReconcileItem), turns them into
// work on the engine tasks' shared records (one engine task per engine of the engine set) and
// never waits for an engine itself. Its answers go on the job event queue (64 entries): the
// engines' health as EnginesChanged from a relay task, and the outcome of each request that asked
// for one from a short waiter task (EnginesChanged, then WorkFinished or ModelReleased).
//
// Reconciles that only carry a newer desired state are coalesced: the reconciles already queued
// behind one are applied once, with the newest state and one generation, and each of them that
// asked for a report still gets its own. A waiter is done once every engine it waits for reports
// an outcome of that generation or a newer one. A request keeps the change permit its sender took
// (send_reconcile_request) until its work is over: a reconcile's until its WorkFinished is
// queued, an update's until its UpdateStaged is queued; an uninstall hands its permit on with
// ModelReleased, for the removal of the model's files.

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

#include "core/engines/engine_set.hpp"
#include "core/lifecycle/engine_task.hpp"
#include "core/lifecycle/queues.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::lifecycle::reconciler {

// An update on its way to the update-staging task, with the permit it gives back once it has
// reported.
struct StagingItem {
  ReconcileRequest::StageUpdate update;
  std::optional<runtime::Permit> permit;
};

// The update-staging task: the data root, its queue, the HTTP client, a job event sender and the
// agent's clock.
using StagingTask = std::function<boost::asio::awaitable<void>(std::filesystem::path, runtime::Receiver<StagingItem>,
                                                               std::shared_ptr<http::Client>, JobEventSender,
                                                               runtime::Clock&)>;
// The body of one engine task.
using EngineTaskBody = std::function<boost::asio::awaitable<void>(engine_task::EngineTaskState)>;

// What staging answers without a Brennix client or a download client to stage with.
inline constexpr std::string_view kUpdatesUnavailable = "updates are unavailable: no connection to Brennix";

// Stages each update in turn (platform::update::stage_update with the data root and the download
// client, its limits on `clock`) and reports it as UpdateStaged (without a Brennix client: failed,
// kUpdatesUnavailable); the permit and the client go once the report is queued.
boost::asio::awaitable<void> stage_updates(std::filesystem::path root, runtime::Receiver<StagingItem> items,
                                           std::shared_ptr<http::Client> client, JobEventSender jobs,
                                           runtime::Clock& clock);

struct ReconcilerConfig {
  std::filesystem::path root;
  // The classifier queue's sender, for classifier engine tasks; kept while the reconciler runs.
  std::optional<runtime::Sender<ClassifierDetection>> classifier_tx;
  engines::EngineSet engines;  // in engine-set order, sending on the engine event queue; taken over
  std::shared_ptr<http::Client> client;
  std::optional<JobEventSender> jobs;     // set by reconciler_queues
  boost::asio::any_io_executor executor;  // where the reconciler and its tasks run
  runtime::Clock* clock = nullptr;  // the agent's clock, which every engine task gets
  // None: staged updates are dropped and their permits given back.
  StagingTask staging = stage_updates;
  EngineTaskBody run_engine_task = engine_task::run_engine_task;
};

struct ReconcilerHandle {
  ReconcileSender requests;                // the reconcile queue with its limiter of 256 permits
  JobEventSender job_events_tx;            // for the agent's own background jobs
  JobEventReceiver job_events_rx;          // read by the main loop
  runtime::JoinHandle<void> task;          // the reconciler task
};

// The queues and the limiter, with the job event sender put into `config`; the receiving end of
// the reconcile queue goes to `rx`. start_reconciler is this followed by spawning run_reconciler.
ReconcilerHandle reconciler_queues(ReconcilerConfig& config, runtime::Receiver<ReconcileItem>& rx);
boost::asio::awaitable<void> run_reconciler(ReconcilerConfig config, runtime::Receiver<ReconcileItem> rx);
ReconcilerHandle start_reconciler(ReconcilerConfig config);

// No failure: none; one: its text; several: "<engine>: <text>" joined by "; ", in engine order.
std::optional<std::string> summarize_failures(const std::vector<std::pair<std::string, std::string>>& failures);

}  // namespace vurn_core::lifecycle::reconciler
