#pragma once

// What the agent's start-up takes and gives: the neighbouring parts it plugs in (`DaemonDeps`;
// the defaults are the production ones, tests hand in the in-memory transport, the fake Brennix
// client, a fake engine worker and a manual clock), the records it hands to the main loop
// (`StartedDaemon`), `start_daemon` itself and the periods and limits the loop and the shutdown
// keep to.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/daemon/app_upkeep.hpp"
#include "core/daemon/channels.hpp"
#include "core/daemon/command_handling.hpp"
#include "core/daemon/connection.hpp"
#include "core/daemon/state.hpp"
#include "core/engines/context.hpp"
#include "core/engines/engine_event.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/lifecycle/engine_worker.hpp"
#include "core/platform/programs.hpp"
#include "core/platform/update.hpp"
#include "core/policy/providers.hpp"
#include "core/reporting/metrics.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"
#include "core/telemetry/gpu_watch.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon {

inline constexpr std::chrono::seconds kUpkeepPeriod{5};
inline constexpr std::chrono::seconds kUpdateCheckPeriod{21600};
inline constexpr std::chrono::seconds kDefaultTelemetryPeriod{5};
inline constexpr std::chrono::seconds kMaxTelemetryPeriod{3600};
inline constexpr std::chrono::seconds kStopEnginesLimit{10};
inline constexpr std::chrono::seconds kAppTasksLimit{3};
// How long an update's restart waits for the replies in flight to end.
inline constexpr std::chrono::seconds kRepliesInFlightLimit{30};

// The refusal of a second agent beside a running one (also given when the running marker is
// locked by another process); its hint names the command as this run is started (scripts/run in
// a development run).
std::string already_running(const facts::Settings& settings);

using lifecycle::EngineWorker;
using lifecycle::EngineWorkerStart;
using lifecycle::model_downloads::DownloadJob;
using lifecycle::model_downloads::DownloadStart;

struct DaemonDeps {
  runtime::Clock* clock = &runtime::Clock::system();
  transport::zenoh::SessionOpener zenoh_opener;  // empty: the project's Zenoh client
  ControlClientFactory control_client;           // empty: the HTTP client of Brennix's API
  EngineWorkerStart start_engine_worker;         // empty: the reconciler with the engine set
  // Whether the serving proxy runs (on TESSARYN_SERVE_PORT, 8100 by default).
  bool serving_proxy = true;
  // The serving proxy's address while peer serving is on, and that of its listener for the Claude
  // gateway; empty: 0.0.0.0 and 127.0.0.1 (tests name a second loopback address, or one that
  // can't be bound).
  std::string serve_lan_host;
  std::string serve_own_host;
  DownloadStart start_download;  // empty: the model download task
  // Whether the loop listens for SIGINT, SIGTERM and SIGHUP.
  bool signals = true;
  // Whether the control socket server runs.
  bool control_socket = true;
  // Whether the artifact store's list of refused settings is fetched (at start, then daily).
  bool refused_settings_list = true;
  // At shutdown: whether app changes still wait in the connect folder, and how the hidden command
  // that applies them after the agent has quit is started. Empty: the connect engine's answer and
  // a transient user unit.
  std::function<bool(const std::filesystem::path& connect_dir)> app_changes_waiting;
  std::function<Result<void, CoreError>(const std::filesystem::path& root, const std::vector<std::string>& args)>
      relaunch;
  // systemctl --user, systemd-run and the desktop cache tools.
  platform::Programs* programs = &platform::system_programs();
  // How the installed program takes over the process after a promotion or a roll-back; empty: it
  // replaces this process's image.
  platform::update::ExecInstalled exec_installed;
  // Whether a staged program serves on the listening sockets handed over at its start; empty: it
  // is asked (platform::service::program_takes_handed_listeners).
  std::function<bool(const std::filesystem::path& program)> takes_handed_listeners;
  // Whether start-up runs the update's boot guard; false where the program's entry ran it first.
  bool update_boot_guard = true;
  AppUpkeepCalls app_upkeep;
  // How the connectivity watch tries a cloud provider again; empty: a TCP connection on the
  // agent's clock.
  reporting::metrics::ReachableFn connectivity_probe;
  // Where the serving proxy sends a cloud provider's requests; empty: the provider table's
  // address (tests name a stand-in).
  std::function<std::string(const policy::CloudProvider&)> cloud_base_url;
  // The GPU sources of the device sample (read on the agent's clock).
  telemetry::gpu_watch::GpuProbe gpu_probe;
  // Who listens on a port, as the engines look at their models' ports; empty: the kernel's table
  // of listening sockets.
  facts::PortHoldersLookup port_holders;
  // Which process holds a listener of this account on a model's port; the engines' own when empty.
  engines::ListenerProcess listener_process;
  // Counts every status snapshot the agent builds, when set: what an idle agent's rounds cost.
  std::atomic<std::uint64_t>* status_builds = nullptr;
  // Handed the serving proxy's shared context once start-up made it, when set: what the proxy is
  // told (the names offered to other devices among it) read from outside the agent.
  std::function<void(std::shared_ptr<serve::ServeContext>)> serve_context_made;
  // Put in the main loop's wait on its sources, when set: tells a test whether the loop waits
  // with no round or handler of its own under way (nor a blocking job one of them awaits).
  runtime::SelectWatch* loop_watch = nullptr;
};

// What start-up hands to the main loop.
struct StartedDaemon {
  // The agent's records, one per concern.
  Device device;
  state::desired::DesiredState desired;
  lifecycle::Models models;
  LocalCommands commands;
  TaskWatches watches;
  Serving serving;
  Apps apps;
  Catalogue catalogue;
  state::model_settings::ModelSettingsMap model_settings;
  TelemetryInputs inputs;
  connection::BrennixConnection connection;
  std::filesystem::path running_marker;
  int running_marker_fd = -1;  // holds the exclusive lock for the run
  ReconcileSender reconcile_tx;
  JobEventReceiver job_events_rx;
  runtime::Receiver<ClassifierDetection> classifier_rx;
  runtime::Receiver<engines::EngineEvent> engine_events_rx;
  bool unclean_exit = false;
  // The serving proxy's finished requests and transcriptions.
  runtime::Receiver<reporting::metrics::FinishedRequestStats> request_stats_rx;
};

// The serving proxy's finished requests reach the loop in batches while they keep coming, so
// that a request served does not wake the loop each time: the first after a quiet spell at once,
// later ones together, this long after the batch before or as soon as half the queue is taken.
inline constexpr runtime::Duration kRequestStatsBatch = std::chrono::milliseconds(100);
inline constexpr std::size_t kRequestStatsQueue = 512;

// What the agent reads at start-up, in one blocking job: the catalogue names
// (`model-names.json`), the model settings (`model-settings.json`) and the load times.
struct RuntimeRecords {
  std::map<std::string, std::string> model_names;  // as status::load_model_names reads them
  state::model_settings::ModelSettingsMap model_settings;
  lifecycle::model_runtime::LoadTimes load_times;
};
RuntimeRecords load_runtime_records(const std::filesystem::path& root);

// Starts the agent in order. Fails when the data folders cannot be created, the crash-test hook
// fires ("test-crash marker"), the desired state cannot be loaded or saved, or another agent holds
// the running marker's lock.
boost::asio::awaitable<Result<StartedDaemon, CoreError>> start_daemon(const DaemonContext& ctx,
                                                                      const DaemonDeps& deps);

// How the installed program takes over the process (a promotion, a roll-back): the deps' own
// when they name one, else the exec that hands the serving proxy's and the Claude gateway's
// listeners over to it (the context's hand-over).
platform::update::ExecInstalled exec_handing_over(const DaemonContext& ctx, const DaemonDeps& deps);

// The telemetry period: `telemetry_interval_secs` when set and not 0, at most 3600 s, else 5 s.
runtime::Duration telemetry_period(const state::desired::DesiredState& desired);

// The crash-test hook: a regular file `test-crash` in the `state` folder of at most 64 bytes
// whose trimmed text is this build's version.
bool crash_test_marker_set(const std::filesystem::path& root);

// Marks the pipelines' runtime flags from the models on disk.
void mark_installed_pipelines(state::desired::DesiredState& desired, const std::filesystem::path& root);

// Whether peers are in use: peer serving is on, the fixed route is a peer, or the routing policy
// names a peer device; only when none of these holds, whether the settings force a peer route.
bool peers_in_use(const state::desired::DesiredState& desired, const facts::Settings& settings);

// SIGKILL to every process group led by a child of this process (engines left running).
void kill_engine_process_groups();

}  // namespace vurn_core::daemon
