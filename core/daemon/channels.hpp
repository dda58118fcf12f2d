#pragma once

// The agent's channels: the status watch, the request queue (8 messages; only a removal carries a
// reply slot of its own) and the show-window counter. The desktop application creates them before
// the agent starts, keeps the user interface's ends and hands the `DaemonContext` to the agent's
// main loop.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/connect/offered.hpp"
#include "core/control/api.hpp"
#include "core/status/ipc/messages.hpp"
#include "core/engines/engine_health.hpp"
#include "core/status/records.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/telemetry/log_forward.hpp"

namespace vurn_core::daemon {

inline constexpr std::size_t kRequestQueueCapacity = 8;

// The agent's answer to a removal: success, or why it failed.
using RemovalOutcome = Result<void, std::string>;

// One request to the agent's main loop: from the control socket, the user interface, and the
// agent's own background tasks (update check, GPU memory re-read, catalogue names, app list).
struct AgentRequest {
  struct UpdateNow {};
  struct UpdateApply {};
  struct Reload {};
  struct Shutdown {};
  struct SetServing {
    std::string pipeline_id;
    bool serve = false;
  };
  struct RemoveModel {
    std::string pipeline_id;
    runtime::OneshotSender<RemovalOutcome> reply;
  };
  struct CancelDeploy {
    std::string pipeline_id;
  };
  // Display names from Brennix's catalogue: model id -> name, from one listing.
  struct CatalogueNames {
    std::map<std::string, std::string> names;
  };
  struct SetModelSettings {
    std::string pipeline_id;
    state::model_settings::ModelSettings settings;
  };
  struct ConnectChanged {};
  struct AppChanges {
    std::vector<ipc::Report> reports;
  };
  struct LoadModel {
    std::string pipeline_id;
  };
  struct GpuMemoryRead {};
  struct ShowWindow {};
  struct SetupOpened {};
  struct SetupPathSelected {
    std::string path;
  };
  struct SetupLeft {
    bool deferred = false;
  };
  struct UpdateCheckResult {
    std::optional<std::string> version;
  };
  // A connected-tools update's report: the list it brought the apps in line with, whether app
  // configuration changed, whether a step failed, and whether apps stay paused while models are
  // offered.
  struct AppListUpdated {
    std::vector<connect::OfferedModel> tools;
    bool changed = false;
    bool failed = false;
    bool retry_soon = false;
  };

  std::variant<UpdateNow, UpdateApply, Reload, Shutdown, SetServing, RemoveModel, CancelDeploy, CatalogueNames,
               SetModelSettings, ConnectChanged, AppChanges, LoadModel, GpuMemoryRead, ShowWindow, SetupOpened,
               SetupPathSelected, SetupLeft, UpdateCheckResult, AppListUpdated>
      value;
};

// ---- the reconcile queue ------------------------------------------------------------------------
// One unbounded queue to the reconciler, with a limiter of 256 change permits beside it: a request
// that must be answered later (a reconcile with a command id or a pipeline to start, every
// uninstall and update) carries a permit, which goes back once its work is over.

inline constexpr std::size_t kChangePermits = 256;
inline constexpr std::size_t kEventQueueCapacity = 64;

using ControlClientPtr = std::shared_ptr<control::ControlApi>;
using state::desired::DesiredState;

// What a reconcile carries back to its sender, unchanged by the engines: the completion text
// (`output` of WorkFinished; none: no report), the command id to answer and the pipeline whose
// inference the work is to start.
struct ReconcileContext {
  std::optional<std::string> output;
  std::optional<std::string> cid;
  std::optional<std::string> start_pipeline;
  friend bool operator==(const ReconcileContext&, const ReconcileContext&) = default;
};

// What an uninstall carries back as ModelReleased.
struct ReportContext {
  std::string output;
  std::string pipeline_id;
  std::string model_file;
  std::optional<std::string> command_id;
  friend bool operator==(const ReportContext&, const ReportContext&) = default;
};

// The reconciler's requests, numbered from 0 in this order.
struct ReconcileRequest {
  // 0: bring the engines in line with `desired`; coalesced with the reconciles queued behind it
  // and answered by WorkFinished when it has an output and a permit.
  struct Reconcile {
    DesiredState desired;
    ReconcileContext context;
    std::optional<std::string> kind;  // the pipeline kind the request is about
  };
  // 1: apply `desired`, in which a model is gone, and answer by ModelReleased (never coalesced).
  struct Uninstall {
    DesiredState desired;
    ReportContext context;
    std::optional<std::string> kind;
  };
  // 2: hand the desired state to every engine task for its repair check (only the newest waiting
  // one counts).
  struct BringInLine {
    DesiredState desired;
  };
  // 3: stop the engine of that name ("llm") and bring it up again.
  struct RestartEngine {
    DesiredState desired;
    std::string engine;
  };
  // 4: raise the fetch flag of the engines serving this pipeline kind and wake them.
  struct PipelineKindNudge {
    std::string kind;
  };
  // 5: load the model served under this name now.
  struct LoadAhead {
    std::string name;
  };
  // 6: stage a program update; answered by UpdateStaged.
  struct StageUpdate {
    std::optional<std::string> cid;
    ControlClientPtr client;
    bool headless = false;
  };
  // 7: stop every engine and end the reconciler; the reply goes out once every engine has stopped.
  struct StopAll {
    runtime::OneshotSender<std::monostate> reply;
  };

  std::variant<Reconcile, Uninstall, BringInLine, RestartEngine, PipelineKindNudge, LoadAhead, StageUpdate, StopAll>
      value;

  // Whether this request must carry a change permit.
  bool needs_permit() const noexcept;
};

// One entry of the reconcile queue: the request and the permit it holds until its work is over.
struct ReconcileItem {
  ReconcileRequest request;
  std::optional<runtime::Permit> permit;
};

enum class ReconcileSend { Queued, NoPermit, QueueClosed };

struct ReconcileSender {
  mutable runtime::UnboundedSender<ReconcileItem> tx;
  std::shared_ptr<runtime::Semaphore> limiter;
};

// A fresh queue with its limiter of 256 permits.
std::pair<ReconcileSender, runtime::Receiver<ReconcileItem>> reconcile_queue();

// Takes a permit without waiting when the kind needs one (none free: dropped, NoPermit), then
// queues the request (reconciler gone: dropped with its permit, QueueClosed).
ReconcileSend send_reconcile_request(const ReconcileSender& sender, ReconcileRequest request);
// The same with a permit the caller already holds; a kind that needs none gives it back at once.
ReconcileSend send_reconcile_request_with_permit(const ReconcileSender& sender, ReconcileRequest request,
                                                 runtime::Permit permit);

// ---- the job event queue ------------------------------------------------------------------------
// Outcomes of background work: downloads, the reconciler's answers, removals, update staging.

struct JobEvent {
  struct DownloadProgress {
    std::string pipeline_id;
    std::uint64_t generation = 0;
    std::uint64_t bytes_done = 0;
    std::optional<std::uint64_t> total_bytes;
  };
  struct DownloadFinished {
    std::string pipeline_id;
    std::optional<std::string> cid;
    std::uint64_t generation = 0;
  };
  struct DownloadFailed {
    std::string pipeline_id;
    std::string error;
    std::string failure_detail;
    std::optional<std::string> cid;
    std::uint64_t generation = 0;
    bool cancelled = false;
  };
  struct ModelReleased {
    std::string pipeline_id;
    std::string model_file;
    std::string output;
    std::optional<std::string> cid;
    std::optional<std::string> stop_error;
    std::optional<runtime::Permit> permit;
  };
  struct WorkFinished {
    std::string output;
    std::optional<std::string> cid;
    std::optional<std::string> error;
    std::optional<std::string> started_pipeline;
  };
  // The outcome of an update staging: a failure text, nothing newer, or the version staged.
  struct UpdateStaged {
    struct Failed {
      std::string error;
    };
    struct NothingNewer {};
    struct Staged {
      std::string version;
    };
    std::variant<Failed, NothingNewer, Staged> result;
    std::optional<std::string> cid;
  };
  struct EnginesChanged {
    std::vector<status::EngineHealth> engines;
  };

  std::variant<DownloadProgress, DownloadFinished, DownloadFailed, ModelReleased, WorkFinished,
               UpdateStaged, EnginesChanged>
      value;
};

using JobEventSender = runtime::Sender<JobEvent>;
using JobEventReceiver = runtime::Receiver<JobEvent>;

// One result of an image or audio classifier engine.
struct ClassifierDetection {
  std::string pipeline_id;
  std::string label;
  double confidence = 0;
};

using StatusSender = runtime::WatchSender<status::StatusSnapshot>;
using StatusReceiver = runtime::WatchReceiver<status::StatusSnapshot>;
using RequestSender = runtime::Sender<AgentRequest>;
using RequestReceiver = runtime::Receiver<AgentRequest>;

// What the desktop application moves into the agent's main loop.
struct DaemonContext {
  std::filesystem::path root;
  StatusSender status_tx;
  RequestSender request_tx;
  RequestReceiver request_rx;
  runtime::WatchSender<std::uint64_t> show_window_tx;
  bool headless = false;
  // The user's folders, as the program read them at its start.
  UserDirs user_dirs;
  // The process's log forwarding with the agent's problem list; none: the agent makes its own.
  std::shared_ptr<telemetry::log_forward::LogForwarder> log_forwarder;
};

struct DaemonChannels {
  DaemonContext context;
  StatusReceiver status_rx;
  RequestSender ui_request_tx;
  runtime::WatchReceiver<std::uint64_t> show_window_rx;
};

// The status watch seeded with the initial snapshot, the request queue and the show-window
// counter at 0. Without user folders the agent finds no service files to refresh.
DaemonChannels new_daemon_channels(std::filesystem::path root, bool headless, UserDirs user_dirs = {});

}  // namespace vurn_core::daemon
