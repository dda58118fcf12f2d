#pragma once

// The agent's channels: the status watch, the request queue (8 messages; only a removal carries a
// reply slot of its own) and the show-window counter. The desktop application creates them before
// the agent starts, keeps the user interface's ends and hands the `DaemonContext` to the agent's
// main loop.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vurn_core/daemon/ipc/messages.hpp"
#include "vurn_core/daemon/status/records.hpp"
#include "vurn_core/result.hpp"
#include "vurn_core/runtime/channel.hpp"
#include "vurn_core/runtime/watch.hpp"
#include "vurn_core/state/model_settings.hpp"

namespace vurn_core::daemon {

inline constexpr std::size_t kRequestQueueCapacity = 8;

// The agent's answer to a removal: success, or why it failed.
using RemovalOutcome = Result<void, std::string>;

// One request to the agent's main loop.
struct AgentRequest {
  struct UpdateNow {};
  struct UpdateApply {};
  struct Reload {};
  struct Shutdown {};
  struct ConnectChanged {};
  struct ShowWindow {};
  struct SetServing {
    std::string pipeline_id;
    bool serve = false;
  };
  struct RemoveModel {
    std::string pipeline_id;
    runtime::OneshotSender<RemovalOutcome> reply;
  };
  struct SetModelSettings {
    std::string pipeline_id;
    state::model_settings::ModelSettings settings;
  };
  struct LoadModel {
    std::string pipeline_id;
  };
  struct AppChanges {
    std::vector<ipc::Report> reports;
  };
  // Display names from Brennix's catalogue: model id -> name, from one listing.
  struct CatalogueNames {
    std::map<std::string, std::string> names;
  };

  std::variant<UpdateNow, UpdateApply, Reload, Shutdown, ConnectChanged, ShowWindow, SetServing,
               RemoveModel, SetModelSettings, LoadModel, AppChanges, CatalogueNames>
      value;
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
};

struct DaemonChannels {
  DaemonContext context;
  StatusReceiver status_rx;
  RequestSender ui_request_tx;
  runtime::WatchReceiver<std::uint64_t> show_window_rx;
};

// The status watch seeded with the initial snapshot, the request queue and the show-window
// counter at 0.
DaemonChannels new_daemon_channels(std::filesystem::path root, bool headless);

}  // namespace vurn_core::daemon
