#pragma once

// The engine and model lifecycle's queues: the reconcile queue from the agent's main loop to the
// reconciler (with its change permits), the job event queue of background outcomes back to the
// loop, and the classifier engines' results.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/control/api.hpp"
#include "core/engines/engine_health.hpp"
#include "core/platform/update.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/sync.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::lifecycle {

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
    platform::update::ReleaseSources sources;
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
      std::optional<std::string> version;  // the release that failed, once the check had named it
    };
    struct NothingNewer {};
    struct Staged {
      std::string version;
    };
    std::variant<Failed, NothingNewer, Staged> result;
    std::optional<std::string> cid;
  };
  struct EnginesChanged {
    std::vector<engines::EngineHealth> engines;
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

}  // namespace vurn_core::lifecycle
