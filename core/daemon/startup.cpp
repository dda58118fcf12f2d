#include "core/daemon/startup.hpp"
#include "core/daemon/connection.hpp"
#include "core/daemon/fold.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/daemon/serving_parts.hpp"
#include "core/daemon/serving_view.hpp"
#include "core/daemon/status/catalogue_names.hpp"
#include "core/daemon/upkeep.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/connect/apps.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/paused.hpp"
#include "core/control/client.hpp"
#include "core/control/cloud_keys.hpp"
#include "core/control/credential_holder.hpp"
#include "core/engines/gpu.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/folder_watch.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"
#include "core/http/client.hpp"
#include "core/lifecycle/engine_worker.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/lifecycle/pipeline_status.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/first_run.hpp"
#include "core/platform/service.hpp"
#include "core/platform/session_end.hpp"
#include "core/platform/update.hpp"
#include "core/policy/keys.hpp"
#include "core/reporting/analytics.hpp"
#include "core/reporting/telemetry_publish.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/signal.hpp"
#include "core/serve/credentials.hpp"
#include "core/serve/proxy.hpp"
#include "core/serve/refusals.hpp"
#include "core/serve/route_view.hpp"
#include "core/state/files.hpp"
#include "core/telemetry/device.hpp"
#include "core/telemetry/log_forward.hpp"
#include "core/transport/publish.hpp"

namespace vurn_core::daemon {

namespace asio = boost::asio;
using runtime::Task;
using state::desired::PipelineKind;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

}  // namespace

// ---- helpers --------------------------------------------------------------------------------------

runtime::Duration telemetry_period(const state::desired::DesiredState& desired) {
  if (desired.telemetry_interval_secs && *desired.telemetry_interval_secs != 0) {
    return std::chrono::seconds(std::min<std::uint64_t>(*desired.telemetry_interval_secs,
                                                        static_cast<std::uint64_t>(kMaxTelemetryPeriod.count())));
  }
  return kDefaultTelemetryPeriod;
}

RuntimeRecords load_runtime_records(const std::filesystem::path& root) {
  RuntimeRecords out;
  out.model_names = status::load_model_names(root);
  out.model_settings = state::model_settings::load_model_settings(root);
  out.load_times = lifecycle::model_runtime::load_load_times(root);
  return out;
}

bool crash_test_marker_set(const std::filesystem::path& root) {
  const auto path = state_dir(root) / "test-crash";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buf[65] = {};
  in.read(buf, 64);
  std::string text(buf, static_cast<std::size_t>(in.gcount()));
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return false;
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1) == agent_version();
}

void mark_installed_pipelines(state::desired::DesiredState& desired, const std::filesystem::path& root) {
  for (auto& entry : desired.pipelines) {
    const auto& name = entry.pipeline.model_name();
    entry.installed = state::desired::is_plain_model_name(name) &&
                      lifecycle::model_files::model_on_disk(models_dir(root) / name);
    const auto kind = entry.pipeline.kind();
    entry.running = entry.installed &&
                    (kind == PipelineKind::LanguageModel || kind == PipelineKind::AudioTranscriber) &&
                    entry.pipeline.has_serving();
  }
}

bool peers_in_use(const state::desired::DesiredState& d, const facts::Settings& settings) {
  if (d.peer_serving_enabled) return true;
  if (std::holds_alternative<policy::Route::Peer>(d.routing.value)) return true;
  if (d.routing_policy && !d.routing_policy->refs.peer_device_ids.empty()) return true;
  return settings.peer_route.has_value();
}

// ---- start-up -------------------------------------------------------------------------------------

namespace {

// What the route keys take from the settings; the providers' key variables (secrets) are read here
// for the cloud keys task alone.
policy::RouteSettings route_settings(const facts::Settings& settings) {
  return policy::RouteSettings{settings.peer_route, settings.llm_backend_port,
                               facts::read_key_variables(policy::provider_key_variables())};
}

// The running marker: whether it was there, then written and locked for the run.
struct MarkerOutcome {
  bool existed = false;
  int fd = -1;
  bool locked_elsewhere = false;
  std::optional<CoreError> error;
};

MarkerOutcome take_running_marker(const std::filesystem::path& path) {
  MarkerOutcome out;
  struct stat st {};
  out.existed = ::lstat(path.c_str(), &st) == 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    out.error = CoreError::io_errno(errno);
    return out;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      out.locked_elsewhere = true;
    else
      out.error = CoreError::io_errno(e);
    return out;
  }
  if (::ftruncate(fd, 0) != 0) out.error = CoreError::io_errno(errno);
  out.fd = fd;
  return out;
}

// A file the start must make and couldn't: which, why, and what to do.
CoreError not_made_at_start(const std::filesystem::path& file, const CoreError& e,
                            const std::filesystem::path& root) {
  const std::string shown = display_path(file);
  if (e.io_code() == std::errc::filename_too_long) {
    return CoreError::other(fmt::format(
        "{} is too long a path for the control socket ({} bytes at most); start it with a shorter data folder",
        shown, sizeof(sockaddr_un::sun_path) - 1));
  }
  // What stands in the file's place, when something does: said as what is in the way.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return CoreError::other(fmt::format(
          "{} can't make {}: a folder is in its place; move that folder out of the way and start it again",
          kProductName, shown));
    }
    if (S_ISLNK(st.st_mode)) {
      return CoreError::other(fmt::format(
          "{} can't make {}: a link is in its place, and it doesn't write through links there; remove the link "
          "and start it again",
          kProductName, shown));
    }
    if (st.st_uid != ::geteuid()) {
      return CoreError::other(fmt::format(
          "{} can't make {}: a file of another account (user id {}) is in its place; have that account (or "
          "root) remove it, then start it again",
          kProductName, shown, st.st_uid));
    }
  }
  const std::string why = e.io_code() == std::errc::read_only_file_system ? "the data folder is read-only"
                          : e.is(ErrorKind::Io)                           ? e.io_code().message()
                                                                          : e.text();
  return CoreError::other(
      fmt::format("{} can't write {}: {}; make {} writable for this account and start it again", kProductName,
                  shown, why, display_path(root)));
}

ControlClientPtr make_client(const DaemonDeps& deps, const asio::any_io_executor& ex,
                             std::optional<state::session::Identity> identity, std::string_view api_base) {
  if (deps.control_client) return deps.control_client(std::move(identity));
  return control::build_control_client(ex, std::move(identity), api_base, *deps.clock);
}

// The serving proxy's task on the port the settings name; a proxy that ends with an error is
// logged and the agent goes on without one.
Task<void> run_serving_proxy_task(std::uint16_t port, runtime::WatchReceiver<bool> peer_serving,
                                  runtime::WatchSender<bool> lan, std::shared_ptr<serve::ServeContext> serve) {
  auto r = co_await serve::run_serving_proxy(port, std::move(peer_serving), std::move(lan), std::move(serve));
  if (!r) LOG_ERROR(kTarget, "serving proxy failed", {"error", r.error().text()});
}

}  // namespace

platform::update::ExecInstalled exec_handing_over(const DaemonContext& ctx, const DaemonDeps& deps) {
  if (deps.exec_installed) return deps.exec_installed;
  return platform::service::exec_installed_handing_over(ctx.hand_over, *deps.clock);
}

namespace {

// Before anything of this start: the update's boot guard (it may hand the process to the previous
// program), the data folders, the crash-test hook, the platform entries with the app changes a
// crash cut short, and the start line.
Task<Result<void, CoreError>> prepare_data_root(const DaemonContext& ctx, const DaemonDeps& deps) {
  runtime::Clock& clock = *deps.clock;
  const auto& root = ctx.root;
  if (deps.update_boot_guard) {
    if (auto r = platform::update::run_update_boot_guard(root, agent_version(), exec_handing_over(ctx, deps));
        !r) {
      LOG_WARN(kTarget, "update boot guard failed", {"error", r.error()});
    }
  }
  if (auto r = ensure_data_layout(root); !r) co_return fail(std::move(r).error());
  bool crash = false;
  try {
    crash = co_await runtime::spawn_blocking([root] { return crash_test_marker_set(root); });
  } catch (...) {
    crash = false;
  }
  if (crash) co_return fail(CoreError::other("test-crash marker"));
  const bool headless = ctx.headless;
  platform::Programs* programs = deps.programs;
  // Each on its own: a failed service-file refresh still lets the cut-short changes be recovered.
  co_await runtime::spawn_blocking([root, headless, programs, dirs = ctx.user_dirs, &clock] {
    // An install an earlier version made: the program it runs is the installed one.
    if (const auto running = platform::first_run::running_program())
      platform::data_folder::record_running_installed_program(root, *running);
    try {
      platform::service::install_service_files(dirs, *programs, root, headless);
    } catch (...) {
      LOG_WARN(kTarget, "service files not brought up to date",
               {"error", runtime::describe_exception(std::current_exception())});
    }
    try {
      connect::recover_cut_short_changes_at_start(connect::connect_state_dir(root), clock);
    } catch (...) {
      LOG_WARN(kTarget, "app changes cut short not recovered",
               {"error", runtime::describe_exception(std::current_exception())});
    }
  });
  LOG_INFO(kTarget, "tessaryn daemon starting", {"version", agent_version()}, {"root", root},
           {"edition", ctx.headless ? "headless" : "desktop"}, {"channel", "prod"});
  co_return Result<void, CoreError>{};
}

// The stored session; none when there is none or it cannot be read (the agent starts unonboarded).
std::optional<state::session::Session> session_at_start(const DaemonContext& ctx) {
  const auto& root = ctx.root;
  std::optional<state::session::Session> session;
  auto loaded = state::session::load_session(root);
  if (!loaded) {
    LOG_WARN(kTarget, "session unreadable; starting unonboarded", {"error", loaded.error()});
  } else if (*loaded) {
    session = std::move(**loaded);
    LOG_INFO(kTarget, "session loaded", {"device", session->identity.device_id},
             {"api", session->identity.api_url});
  }
  if (!session) {
    LOG_INFO(kTarget, fmt::format("not onboarded; run: {}",
                                  facts::cli_command_hint(ctx.settings, "register --registration-key <key>")));
  }
  return session;
}

// The desired state with the installed flags of the models on disk and the registration's
// settings, saved when that changed it: an unchanged document asks nothing of a full disk.
// The registration's settings are taken out of the session once they are applied.
Result<state::desired::DesiredState, CoreError> desired_state_at_start(
    const DaemonContext& ctx, std::optional<state::session::Session>& session) {
  const auto& root = ctx.root;
  auto desired = state::desired::load_desired_state(root);
  if (!desired) return fail(std::move(desired).error());
  mark_installed_pipelines(*desired, root);
  if (session) {
    if (auto applied = fold::apply_registration_settings(root, *session, *desired, serving_ports(ctx.settings)))
      desired = std::move(*applied);
  }
  auto on_disk = state::files::read_all(state::desired::desired_state_path(root));
  if (!on_disk || *on_disk != state::desired::render_desired_state(*desired)) {
    if (auto r = state::desired::save_desired_state(*desired, root); !r) {
      const CoreError& e = r.error();
      std::string why = e.is(ErrorKind::Io) ? e.io_code().message() : e.text();
      if (e.io_code() == std::errc::no_space_on_device)
        why = "the disk is full; free some space and start it again";
      return fail(CoreError::other(
          fmt::format("{} couldn't be saved: {}", display_path(state::desired::desired_state_path(root)), why)));
    }
  }
  return std::move(*desired);
}

// The log trim and the sweep of stale update files on the blocking pool; the data root's free
// space as the trim found it (none when it could not be read).
Task<std::optional<std::uint64_t>> tidy_data_root(const std::filesystem::path& root,
                                                  std::shared_ptr<telemetry::device::StorageReader> storage) {
  try {
    co_return co_await runtime::spawn_blocking([root, storage] {
      platform::update::sweep_stale_staging(root);
      return run_log_trim_task(root, *storage);
    });
  } catch (...) {
    co_return std::nullopt;
  }
}

// What the engines share (with the GPU probe started on a thread of its own; nobody waits for
// it), the engine worker and the queues it reports on.
struct StartedEngines {
  std::shared_ptr<engines::EngineContext> context;
  EngineWorker worker;
  runtime::Receiver<ClassifierDetection> classifier_rx;
  runtime::Receiver<engines::EngineEvent> engine_events_rx;
};

// What the engines' shared context and the artifact store take from the settings.
engines::EngineContextOptions engine_context_options(const facts::Settings& settings) {
  engines::EngineContextOptions options;
  options.ports.backend_port = settings.llm_backend_port;
  options.ports.backend_port_fixed = settings.llm_backend_port_fixed;
  options.ports.model_base_port = settings.llama_server_base_port;
  options.ports.model_max_port = settings.llama_server_max_port;
  options.serve_port = settings.serve_port;
  options.store.artifact_base = settings.artifact_base;
  options.store.engine_build = settings.engine_build;
  return options;
}

// What the engines take from the settings.
lifecycle::engine_set::EngineSetOptions engine_set_options(const facts::Settings& settings) {
  lifecycle::engine_set::EngineSetOptions options;
  options.stt.default_port = settings.stt_backend_port;
  return options;
}

StartedEngines start_engines(const asio::any_io_executor& ex, const DaemonContext& ctx, const DaemonDeps& deps,
                             std::optional<std::uint64_t> free_disk) {
  const auto& root = ctx.root;
  auto [classifier_tx, classifier_rx] = runtime::channel<ClassifierDetection>(kEventQueueCapacity);
  auto options = engine_context_options(ctx.settings);
  options.port_holders = deps.port_holders;
  options.listener_process = deps.listener_process;
  auto engines = std::make_shared<engines::EngineContext>(*deps.clock, std::move(options));
  engines->watch_model_servers_on(ex);
  engines->note_free_disk_bytes(free_disk);
  engines::gpu::start_gpu_probe_thread(engines->gpu_probe(), engines::llm::builds::llama_build_dir(root));
  auto [engine_tx, engine_rx] = runtime::channel<engines::EngineEvent>(kEventQueueCapacity);
  EngineWorker worker = deps.start_engine_worker
                            ? deps.start_engine_worker(ex, root, classifier_tx, engine_tx, engines)
                            : lifecycle::start_engine_reconciler(ex, root, *deps.clock, classifier_tx, engine_tx,
                                                                 engines, engine_set_options(ctx.settings));
  return StartedEngines{std::move(engines), std::move(worker), std::move(classifier_rx), std::move(engine_rx)};
}

// The receiving ends of the watch values that the background tasks start-up starts read.
struct WatchEnds {
  runtime::WatchReceiver<ControlClientPtr> control_client;
  runtime::WatchReceiver<policy::Route> route;
  runtime::WatchReceiver<std::vector<std::string>> key_ids;
  runtime::WatchReceiver<bool> peer_serving;
  runtime::WatchReceiver<bool> peers_in_use;
};

// The watch values the background tasks read, seeded from the desired state, with the peer offer
// measured once; the senders go to the records that keep them up to date.
Task<WatchEnds> open_watches(const DaemonContext& ctx, const state::desired::DesiredState& desired,
                             const engines::EngineContext& engines, Device& device, TaskWatches& watches,
                             Apps& apps, lifecycle::Models& models) {
  WatchEnds ends;
  auto [client_tx, client_rx] = runtime::watch<ControlClientPtr>(device.control_client);
  device.control_client_tx = std::move(client_tx);
  ends.control_client = std::move(client_rx);
  auto [route_tx, route_rx] = runtime::watch(desired.routing);
  watches.route_tx = std::move(route_tx);
  ends.route = std::move(route_rx);
  auto [key_tx, key_rx] = runtime::watch(key_ids_of(desired));
  watches.key_ids_tx = std::move(key_tx);
  ends.key_ids = std::move(key_rx);
  watches.pipeline_index_tx = runtime::watch(state::desired::pipeline_index_map(desired)).first;
  auto offer = co_await refresh_serving(ctx.root, desired, engines.gpu_probe());
  watches.serving_offer_tx = runtime::watch(std::move(offer)).first;
  watches.any_serving_tx = runtime::watch(state::desired::any_pipeline_serving(desired)).first;
  // The breaker status reaches the serving proxy through its serving state, which the agent
  // rebuilds when the status changes.
  watches.breaker_status_tx =
      runtime::watch<BreakerStatusPtr>(std::make_shared<const serve::BreakerStatus>()).first;
  apps.app_names_tx = runtime::watch<AppNamesPtr>(std::make_shared<const std::vector<AppName>>()).first;
  // The connected-tools watch has no reader until the Claude gateway starts.
  apps.apps_tx = runtime::watch<AppRecordsPtr>(std::make_shared<const AppRecords>()).first;
  models.speech_serving_tx = runtime::watch<lifecycle::SpeechServing>(std::nullopt).first;
  auto [peer_tx, peer_rx] = runtime::watch(desired.peer_serving_enabled);
  watches.peer_serving_tx = std::move(peer_tx);
  ends.peer_serving = std::move(peer_rx);
  auto [peers_tx, peers_rx] = runtime::watch(peers_in_use(desired, ctx.settings));
  watches.peers_in_use_tx = std::move(peers_tx);
  ends.peers_in_use = std::move(peers_rx);
  co_return ends;
}

// The stored routing policy installed in the serving proxy's routing state (a policy it rejects
// leaves the plain route running).
void install_stored_routing_policy(routing::SharedRoutingState& routing,
                                   const state::desired::DesiredState& desired) {
  if (!desired.routing_policy) return;
  auto lock = routing.lock();
  if (auto r = routing::apply_routing_policy(*lock, *desired.routing_policy); !r) {
    LOG_WARN(kTarget, "stored routing policy rejected; running the route", {"error", r.error()});
  }
  lock->set_serving_names(state::desired::served_alias_index(desired));
}

// The refused-settings store from the state folder, read on the blocking pool; an empty one when
// it can't be read.
Task<std::shared_ptr<serve::RefusalStore>> refusal_store_at_start(const std::filesystem::path& root) {
  auto load_refusals = [folder = state_dir(root)] { return serve::RefusalStore::load(folder); };
  std::shared_ptr<serve::RefusalStore> refusals;
  try {
    refusals = co_await runtime::spawn_blocking(std::move(load_refusals));
  } catch (...) {
    refusals.reset();
  }
  if (!refusals) refusals = serve::RefusalStore::load(std::nullopt);  // empty
  co_return refusals;
}

// The serving proxy's context, built once and each part wired to what the agent provides: who may
// ask and what is served (the serving state, the apps' use notes), placement (the stored routing
// policy), the forwarding clients, the engines' facts, metering (the analytics buffer and the
// request statistics queue), the dialects' refused settings and the listener's status hand-off.
// The connectivity watch gets its view of the breaker.
Task<void> wire_serving_context(const asio::any_io_executor& ex, const DaemonContext& ctx, const DaemonDeps& deps,
                                const state::desired::DesiredState& desired, const Device& device,
                                const TaskWatches& watches, const lifecycle::Models& models, Serving& serving,
                                Apps& apps, TelemetryInputs& inputs,
                                runtime::Sender<reporting::metrics::FinishedRequestStats> stats_tx) {
  runtime::Clock& clock = *deps.clock;
  const auto& root = ctx.root;
  serving.serve = serve::new_serve_context(ex, clock, serve::serve_settings(ctx.settings));
  serve::ServeContext& proxy = *serving.serve;

  // The recorder of the apps' uses, which the router and the Claude gateway note requests with.
  apps.app_uses = std::make_shared<connect::AppUseNotes>(connect::connect_state_dir(root), clock);
  proxy.admission.note_app_request = [uses = apps.app_uses](std::optional<std::string_view> user_agent) {
    uses->note_app_request(user_agent);
  };
  // The model names are read later in the start: the first serving state has none.
  refresh_serving_state(serving, watches, desired, models, Catalogue{}, device);

  install_stored_routing_policy(*proxy.placement.routing, desired);
  if (deps.cloud_base_url) proxy.clients.cloud_base_url = deps.cloud_base_url;
  if (!deps.serve_lan_host.empty()) proxy.listener.lan_host = deps.serve_lan_host;
  if (!deps.serve_own_host.empty()) proxy.listener.own_host = deps.serve_own_host;
  proxy.listener.hand_over = ctx.hand_over;
  proxy.engine = engine_facts_of(serving.engines, ctx.settings.llm_backend_port);
  inputs.analytics_buffer = std::make_shared<telemetry::analytics::AnalyticsBuffer>();
  proxy.metering = metering_of(inputs.analytics_buffer, std::move(stats_tx));

  auto refusals = co_await refusal_store_at_start(root);
  proxy.dialects.refused = serve::refused_settings_of(refusals);
  if (deps.refused_settings_list)
    runtime::spawn_detached(ex, serve::fetch_refused_settings_list(refusals, ctx.settings.artifact_base, clock));

  // The status follows the listener at once (a full queue leaves it to the next status tick).
  proxy.listener.changed = [tx = ctx.request_tx]() mutable {
    (void)tx.try_send(AgentRequest{AgentRequest::ListenerChanged{}});
  };

  inputs.connectivity.breaker = breaker_view(proxy.placement.breaker);
  inputs.connectivity.reachable = deps.connectivity_probe;
  if (!inputs.connectivity.reachable) {
    inputs.connectivity.reachable = [&clock](const reporting::metrics::ProbeTarget& t) {
      return reporting::metrics::probe_reachable(t, clock);
    };
  }
}

// The serving proxy (when it runs), the membership credential's holder with its hand-over to the
// proxy, and the cloud keys refresher.
void start_serving_tasks(const asio::any_io_executor& ex, const DaemonContext& ctx, const DaemonDeps& deps,
                         Serving& serving, WatchEnds ends) {
  runtime::Clock& clock = *deps.clock;
  if (deps.serving_proxy) {
    // Until its first bind the API is not served yet: the status says so rather than the address.
    serving.serve->listener.problem.store(std::make_shared<const std::optional<std::string>>("starting"));
    runtime::spawn_detached(ex, run_serving_proxy_task(ctx.settings.serve_port, ends.peer_serving,
                                                       runtime::watch(false).first, serving.serve));
  }
  auto [cred_tx, cred_rx] = runtime::watch<control::credential_holder::PeerCredentialsPtr>(nullptr);
  serving.credential_rx = cred_rx;
  runtime::spawn_detached(ex, control::credential_holder::run_credential_holder(
                                  ends.control_client, ends.peers_in_use, std::move(cred_tx), clock));
  runtime::spawn_detached(ex, serve::hand_credentials_to_proxy(std::move(cred_rx), serving.serve));
  runtime::spawn_detached(ex, control::cloud_keys::run_cloud_keys(
                                  route_settings(ctx.settings), ends.route, ends.key_ids, ends.control_client,
                                  serving.serve->placement.route_keys,
                                  serve::credentials_refused(serving.serve->placement.breaker), clock));
}

// Model downloads and removals, reporting on the job event queue.
void wire_model_jobs(lifecycle::Models& models, const asio::any_io_executor& ex, const std::filesystem::path& root,
                     const DaemonDeps& deps, JobEventSender job_events_tx) {
  models.downloads.model_jobs.root = root;
  models.downloads.model_jobs.events = std::move(job_events_tx);
  models.downloads.model_jobs.executor = ex;
  models.downloads.model_jobs.http = std::make_shared<http::Client>(ex, *deps.clock);
  models.downloads.model_jobs.clock = deps.clock;
  models.downloads.model_jobs.start_download = deps.start_download;
}

// What the agent read in its last run: the model names, settings and load times, the analytics
// state with the setup attempt; then the device sampler.
Task<void> load_records_at_start(StartedDaemon& started, const std::filesystem::path& root,
                                 const DaemonDeps& deps) {
  runtime::Clock& clock = *deps.clock;
  try {
    auto loaded = co_await runtime::spawn_blocking([root] { return load_runtime_records(root); });
    started.catalogue.names = std::move(loaded.model_names);
    started.model_settings = std::move(loaded.model_settings);
    started.models.runtime = lifecycle::model_runtime::new_runtime_maps(std::move(loaded.load_times));
  } catch (...) {
    started.models.runtime = lifecycle::model_runtime::new_runtime_maps({});
  }
  try {
    auto wall = clock.wall_now();
    auto loaded = co_await runtime::spawn_blocking([root, wall] {
      return std::make_pair(telemetry::analytics::load_analytics_state(root, wall),
                            state::setup_attempt::read_setup_attempt(root));
    });
    started.inputs.analytics = std::move(loaded.first);
    started.inputs.setup_attempt = std::move(loaded.second);
  } catch (...) {
    LOG_WARN(kTarget, "analytics state and setup attempt not read; starting without them",
             {"error", runtime::describe_exception(std::current_exception())});
  }
  started.inputs.last_log_trim = clock.now();
  started.inputs.last_temp_sweep = clock.now();  // start-up's own trim swept the root
  started.inputs.sampler =
      std::make_shared<reporting::metrics::SharedSampler>(telemetry::device::new_device_sampler(
          clock, deps.gpu_probe, [storage = started.inputs.storage] { return storage->available_bytes(); }));
}

}  // namespace

asio::awaitable<Result<StartedDaemon, CoreError>> start_daemon(const DaemonContext& ctx, const DaemonDeps& deps) {
  auto ex = co_await asio::this_coro::executor;
  runtime::Clock& clock = *deps.clock;
  const auto& root = ctx.root;

  if (auto r = co_await prepare_data_root(ctx, deps); !r) co_return fail(std::move(r).error());
  auto session = session_at_start(ctx);
  auto desired = desired_state_at_start(ctx, session);
  if (!desired) co_return fail(std::move(desired).error());

  const auto marker_path = state_dir(root) / "running";
  auto marker = take_running_marker(marker_path);
  if (marker.locked_elsewhere) co_return fail(CoreError::other(already_running(ctx.settings)));
  // The last copy's stop put the apps back and said so to the connects; this copy is the only one
  // now, and connects are welcome again once it answers them.
  if (!marker.error) {
    if (auto forgot = connect::forget_apps_put_back_for_stop(connect::connect_state_dir(root)); !forgot)
      LOG_WARN(kTarget, "the last stop's note of apps put back not removed", {"error", forgot.error().text()});
  }
  // Without its marker a second agent could start beside this one, and without its socket no
  // command reaches it: either ends the start, saying why.
  std::optional<runtime::UnixListener> control;
  std::optional<CoreError> unwritable;
  if (marker.error) {
    unwritable = not_made_at_start(marker_path, *marker.error, root);
  } else if (deps.control_socket) {
    auto bound = ipc::bind_control_socket(ex, root);
    if (bound)
      control = std::move(*bound);
    else
      unwritable = not_made_at_start(control_socket_path(root), bound.error(), root);
  }
  if (unwritable) {
    if (marker.fd >= 0) ::close(marker.fd);
    if (!marker.existed && marker.fd >= 0) ::unlink(marker_path.c_str());
    co_return fail(std::move(*unwritable));
  }

  auto storage = std::make_shared<telemetry::device::StorageReader>(clock, "/proc/self/mountinfo", root);
  const auto free_disk = co_await tidy_data_root(root, storage);
  auto engines = start_engines(ex, ctx, deps, free_disk);
  if (control) {
    runtime::spawn_detached(
        ex, ipc::serve_control_listener(std::move(*control), ctx.status_tx.subscribe(), ctx.request_tx, clock));
  }
  auto [stats_tx, stats_rx] = runtime::channel<reporting::metrics::FinishedRequestStats>(kRequestStatsQueue);

  Device device;
  lifecycle::Models models;
  TaskWatches watches;
  Serving serving;
  Apps apps;
  TelemetryInputs inputs;
  device.headless = ctx.headless;
  device.session = std::move(session);
  inputs.free_disk_bytes = free_disk;
  inputs.metrics = metrics_state_from(serve::new_request_signals(clock));
  inputs.storage = storage;
  inputs.logs_watch = std::make_shared<FolderWatch>(logs_dir(root));
  apps.connect_watch = std::make_shared<FolderWatch>(connect::connect_state_dir(root));
  device.control_client = make_client(
      deps, ex, device.session ? std::optional(device.session->identity) : std::nullopt, ctx.settings.api_base);
  serving.engines = engines.context;
  auto ends = co_await open_watches(ctx, *desired, *engines.context, device, watches, apps, models);
  co_await wire_serving_context(ex, ctx, deps, *desired, device, watches, models, serving, apps, inputs,
                                std::move(stats_tx));
  if (deps.serve_context_made) deps.serve_context_made(serving.serve);
  start_serving_tasks(ex, ctx, deps, serving, std::move(ends));
  wire_model_jobs(models, ex, root, deps, std::move(engines.worker.job_events_tx));

  auto opener = deps.zenoh_opener ? deps.zenoh_opener : transport::zenoh::client_opener(clock);
  StartedDaemon started{.device = std::move(device),
                        .desired = std::move(*desired),
                        .models = std::move(models),
                        .watches = std::move(watches),
                        .serving = std::move(serving),
                        .apps = std::move(apps),
                        .inputs = std::move(inputs),
                        .connection = connection::BrennixConnection(clock, std::move(opener)),
                        .running_marker = marker_path,
                        .running_marker_fd = marker.fd,
                        .reconcile_tx = std::move(engines.worker.reconcile_tx),
                        .job_events_rx = std::move(engines.worker.job_events_rx),
                        .classifier_rx = std::move(engines.classifier_rx),
                        .engine_events_rx = std::move(engines.engine_events_rx),
                        .unclean_exit = marker.existed,
                        .request_stats_rx = std::move(stats_rx)};
  started.connection.serving_ports = serving_ports(ctx.settings);
  co_await connection::open_control_connection(started.connection, started.device.session);
  connection::schedule_reconnect(started.connection, started.connection.has_session());
  co_await load_records_at_start(started, root, deps);
  co_return started;
}

std::string already_running(const facts::Settings& settings) {
  return std::string(kProductName) + " is already running on this computer; `" +
         facts::cli_command_hint(settings, "status") +
         "` shows it. A second copy would sign in as this device too";
}

}  // namespace vurn_core::daemon
