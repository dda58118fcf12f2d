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
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/lifecycle/queues.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"
#include "core/status/ipc/messages.hpp"
#include "core/status/records.hpp"
#include "core/telemetry/log_forward.hpp"

namespace vurn_core::http {
class ListenerHandOver;
}  // namespace vurn_core::http

namespace vurn_core::daemon {

// The lifecycle's queues, as the loop and its handlers name them.
using lifecycle::ClassifierDetection;
using lifecycle::ControlClientPtr;
using lifecycle::JobEvent;
using lifecycle::JobEventReceiver;
using lifecycle::JobEventSender;
using lifecycle::kChangePermits;
using lifecycle::kEventQueueCapacity;
using lifecycle::ReconcileContext;
using lifecycle::ReconcileItem;
using lifecycle::ReconcileRequest;
using lifecycle::ReconcileSend;
using lifecycle::ReconcileSender;
using lifecycle::ReportContext;
using lifecycle::reconcile_queue;
using lifecycle::send_reconcile_request;
using lifecycle::send_reconcile_request_with_permit;
using state::desired::DesiredState;

inline constexpr std::size_t kRequestQueueCapacity = 8;

// The agent's answer to a removal: success, or why it failed (Other, with the command's text).
using RemovalOutcome = Result<void, CoreError>;

// What became of an update check or an update asked for on this computer: the version found (or
// staged, after which the agent restarts into it), none when nothing newer is published, or why
// it failed (Other, with the text to show).
using UpdateOutcome = Result<std::optional<std::string>, CoreError>;

// The agent's answer to a hold of the Claude gateway: its gateway listens on the port, or why not
// (Other, with the text to show).
using GatewayHold = Result<void, CoreError>;

// One request to the agent's main loop: from the control socket, the user interface, and the
// agent's own background tasks (update check, GPU memory re-read, catalogue names, app list).
struct AgentRequest {
  // `reply`: a caller on this computer waiting for the outcome.
  struct UpdateNow {
    std::optional<runtime::OneshotSender<UpdateOutcome>> reply;
  };
  struct UpdateApply {
    std::optional<runtime::OneshotSender<UpdateOutcome>> reply;
  };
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
  // A connect is about to name the Claude gateway's port in an app's file: the gateway is bound
  // now and kept a while, and `reply` says whether it listens.
  struct HoldClaudeGateway {
    runtime::OneshotSender<GatewayHold> reply;
  };
  // That connect is done (its change made or refused): its hold of the gateway ends.
  struct EndClaudeGatewayHold {};
  // The serving proxy's listener came up, or gave up, or waits for its port.
  struct ListenerChanged {};
  struct AppChanges {
    std::vector<vurn_core::status::ipc::Report> reports;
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
    // The check failed: the version offered stays as it was, and the status is published again
    // so that its recent problems show the failure.
    bool failed = false;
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
               SetupPathSelected, SetupLeft, UpdateCheckResult, AppListUpdated, ListenerChanged, HoldClaudeGateway,
               EndClaudeGatewayHold>
      value;
};


using StatusSender = runtime::WatchSender<vurn_core::status::StatusSnapshot>;
using StatusReceiver = runtime::WatchReceiver<vurn_core::status::StatusSnapshot>;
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
  // The settings as the program's start read them.
  facts::Settings settings;
  // The listening sockets the program's last copy handed over (an update's restart) for the
  // serving proxy and the Claude gateway to adopt, and where theirs are listed for the next copy;
  // none: the agent makes an empty one.
  std::shared_ptr<http::ListenerHandOver> hand_over;
};

struct DaemonChannels {
  DaemonContext context;
  StatusReceiver status_rx;
  RequestSender ui_request_tx;
  runtime::WatchReceiver<std::uint64_t> show_window_rx;
};

// The status watch seeded with the initial snapshot, the request queue and the show-window
// counter at 0. Without user folders the agent finds no service files to refresh; without
// settings they are read from the environment now.
DaemonChannels new_daemon_channels(std::filesystem::path root, bool headless, UserDirs user_dirs = {},
                                   std::optional<facts::Settings> settings = std::nullopt);

// The ports the settings name for served pipelines.
state::desired::ServingPorts serving_ports(const facts::Settings& settings);

}  // namespace vurn_core::daemon
