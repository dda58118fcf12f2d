#pragma once

// The deploy outcomes: what becomes of each job event but an update staging (download progress
// and ends, the engine worker's answers to reconciles and uninstalls, model file removals and the
// engines' list), worked out on the lifecycle's own state with the desired state, and sent
// through an outbox.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/control/api.hpp"
#include "core/engines/engine_health.hpp"
#include "core/facts/facts.hpp"
#include "core/lifecycle/model_downloads.hpp"
#include "core/lifecycle/model_runtime.hpp"
#include "core/lifecycle/outbox.hpp"
#include "core/lifecycle/queues.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::lifecycle {

// (serving name, port) of the speech server, absent while it does not serve.
using SpeechServing = std::optional<std::pair<std::string, std::uint16_t>>;

// The engine and model lifecycle's own state in the agent's loop: the model downloads, the
// per-model load bookkeeping, the engines' last reported health (one record per engine kind) and
// the speech server's endpoint that the serving proxy reads.
struct Models {
  model_downloads::Downloads downloads;
  model_runtime::RuntimeMaps runtime;
  std::vector<engines::EngineHealth> engine_statuses;
  runtime::WatchSender<SpeechServing> speech_serving_tx;
  // When the model engine was last started again on free ports (at most once in 30 s).
  std::optional<runtime::Instant> last_free_port_restart;
  // How many upkeep rounds in a row found each model's port held by another program.
  std::map<std::string, std::uint8_t> port_holders_seen;
};

// What the deploy steps run with: the clock, the data root (the desired state is saved there),
// where removals and reports run, and Brennix's client for the uninstall reports.
struct DeployContext {
  runtime::Clock* clock = nullptr;
  std::filesystem::path root;
  boost::asio::any_io_executor executor;
  std::shared_ptr<control::ControlApi> client;
  // The ports the model statuses name for served pipelines.
  state::desired::ServingPorts serving_ports{facts::kDefaultServePort, facts::kDefaultSttBackendPort};
};

// Every download in progress given up with its commands (the device they were for is gone): each
// token cancelled, each "cancelled" progress and every command that waits on a download, its
// starter too, and the starters of the replaced downloads still running, answered "failed" /
// "deploy cancelled" now; the downloads' later events are dropped, also once a new deploy of the
// same pipeline has begun.
void give_up_downloads(Models& models, Outbox& out);

// One job event other than UpdateStaged. The status snapshot is always asked for again.
boost::asio::awaitable<void> run_deploy_step(const DeployContext& ctx, Models& models,
                                             state::desired::DesiredState& desired, Outbox& out, JobEvent event);

// The models' load states brought in line with the engines' health; while a Brennix session is
// held (`connected`), each changed record goes in the outbox as a model status under its model's
// serving name. With `gpu_reread_check`, a GPU memory re-read waits while a model is loading or
// loaded and is asked for once when none is any more.
void refresh_model_load_states(Models& models, const state::desired::DesiredState& desired, bool connected,
                               runtime::WallTime now, Outbox& out, bool gpu_reread_check);

// What the engines say of a served language model (by its serving name): the context it runs with
// and whether it calls tools, each none until an engine reports it. The status the command line
// and the windows read and the offer the agent makes the apps itself both take it from here, so an
// app is told the context the model really runs with.
struct RunningModel {
  std::optional<std::uint32_t> context;
  std::optional<bool> tools;
};
RunningModel running_model(const Models& models, std::string_view serving_name);

// The speech server's name and port while the "stt" engine runs and a transcriber serves.
SpeechServing speech_serving_endpoint(const state::desired::DesiredState& desired,
                                      const std::vector<engines::EngineHealth>& engines,
                                      const state::desired::ServingPorts& ports);

}  // namespace vurn_core::lifecycle
