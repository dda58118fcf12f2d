#include "core/daemon/mod.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/connect/user_apps.hpp"
#include "core/connect/mod.hpp"
#include "core/control/client.hpp"
#include "core/daemon/agent.hpp"
#include "core/reporting/analytics.hpp"
#include "core/daemon/claude_gateway.hpp"
#include "core/daemon/engine_events.hpp"
#include "core/control/cloud_keys.hpp"
#include "core/control/credential_holder.hpp"
#include "core/serve/credentials.hpp"
#include "core/lifecycle/engine_worker.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/lifecycle/pipeline_status.hpp"
#include "core/daemon/status/catalogue_names.hpp"
#include "core/daemon/status/publish.hpp"
#include "core/daemon/telemetry_round.hpp"
#include "core/reporting/telemetry_publish.hpp"
#include "core/engines/gpu.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/facts/facts.hpp"
#include "core/http/client.hpp"
#include "core/foundation/log.hpp"
#include "core/platform/service.hpp"
#include "core/platform/session_end.hpp"
#include "core/platform/update.hpp"
#include "core/foundation/host.hpp"
#include "core/state/files.hpp"
#include "core/foundation/root.hpp"
#include "core/policy/keys.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/signal.hpp"
#include "core/serve/proxy.hpp"
#include "core/serve/refusals.hpp"
#include "core/serve/route_view.hpp"
#include "core/daemon/fold.hpp"
#include "core/telemetry/device.hpp"
#include "core/telemetry/log_forward.hpp"
#include "core/transport/mod.hpp"
#include "core/foundation/version.hpp"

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
    entry.installed = state::desired::is_plain_model_name(name) && lifecycle::model_files::model_on_disk(models_dir(root) / name);
    const auto kind = entry.pipeline.kind();
    entry.running = entry.installed &&
                    (kind == PipelineKind::LanguageModel || kind == PipelineKind::AudioTranscriber) &&
                    entry.pipeline.has_serving();
  }
}

bool peers_in_use(const state::desired::DesiredState& d) {
  if (d.peer_serving_enabled) return true;
  if (std::holds_alternative<policy::Route::Peer>(d.routing.value)) return true;
  if (d.routing_policy && !d.routing_policy->refs.peer_device_ids.empty()) return true;
  return policy::peer_route_override().has_value();
}

void kill_engine_process_groups() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp ...: the command may hold blanks and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    const long pid = std::stol(name);
    if (ppid == self && pgrp == pid) ::killpg(static_cast<pid_t>(pgrp), SIGKILL);
  }
}

// ---- start-up -------------------------------------------------------------------------------------

namespace {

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
    if (e == EWOULDBLOCK) out.locked_elsewhere = true;
    else out.error = CoreError::io_errno(e);
    return out;
  }
  if (::ftruncate(fd, 0) != 0) out.error = CoreError::io_errno(errno);
  out.fd = fd;
  return out;
}

ControlClientPtr make_client(const DaemonDeps& deps, const asio::any_io_executor& ex,
                             std::optional<state::session::Identity> identity) {
  if (deps.control_client) return deps.control_client(std::move(identity));
  return control::build_control_client(ex, std::move(identity), *deps.clock);
}

std::vector<std::string> key_ids_of(const state::desired::DesiredState& d) {
  if (!d.routing_policy) return {};
  return d.routing_policy->refs.key_ids;
}

std::vector<std::string> sorted_offer(const state::desired::DesiredState& d, std::uint32_t capacity) {
  auto set = state::desired::collect_serving_aliases(d, capacity);
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The peer offer: the served language models' aliases when they can all stay loaded at once.
Task<std::vector<std::string>> refresh_serving(const std::filesystem::path& root,
                                               const state::desired::DesiredState& desired,
                                               std::shared_ptr<engines::gpu::GpuProbe> gpu) {
  std::vector<state::desired::Pipeline> served;
  for (const auto& e : desired.pipelines) {
    if (e.installed && e.pipeline.kind() == PipelineKind::LanguageModel && e.pipeline.has_serving()) {
      served.push_back(e.pipeline);
    }
  }
  // How many can stay loaded at once, and how many serve; both 0 when they cannot be measured.
  std::pair<int, std::size_t> fit{0, 0};
  try {
    auto measure = [root, served = std::move(served), gpu = std::move(gpu)] {
      const auto settings = state::model_settings::load_model_settings(root);
      std::vector<lifecycle::model_files::ModelRef> refs;
      for (const auto& pipeline : served) {
        auto file = serve::resolve_model_file_path(pipeline, root, settings);
        if (file) refs.push_back(lifecycle::model_files::ModelRef{file->path, file->context, file->fit_more_context});
      }
      return std::make_pair(gpu->memory_fit_class(lifecycle::model_files::measure_models_memory(*gpu, refs)), served.size());
    };
    fit = co_await runtime::spawn_blocking(std::move(measure));
  } catch (...) {
    fit = {0, 0};
  }
  const int capacity = fit.first;
  const std::size_t served_count = fit.second;
  auto offer = sorted_offer(desired, static_cast<std::uint32_t>(std::max(capacity, 0)));
  if (offer.empty() && static_cast<std::size_t>(std::max(capacity, 0)) < served_count) {
    LOG_WARN("vurn_core::daemon::serving",
             "serving more models than fit resident (by count or memory); offering none to peers so an "
             "inbound request cannot evict the model in use. Serve fewer or smaller models to offer them to "
             "peers.",
             {"serving", served_count}, {"resident", capacity});
  }
  co_return offer;
}

// What the serving proxy serves: the served language models under their names, the names offered
// to other devices, the speech model serving now, the device's id, and the route in use with the
// model-name table from the breaker status.
serve::ServingState serving_state_of(const state::desired::DesiredState& desired, const Catalogue& catalogue,
                                     const Device& device, const std::vector<std::string>& offer,
                                     const std::optional<std::pair<std::string, std::uint16_t>>& speech,
                                     const BreakerStatusPtr& breaker_status) {
  serve::ServingState s;
  for (const auto& e : desired.pipelines) {
    if (!e.installed || e.pipeline.kind() != PipelineKind::LanguageModel || !e.pipeline.has_serving()) continue;
    const auto alias = state::desired::serving_alias(e.pipeline);
    const auto& lm = std::get<state::desired::Pipeline::LanguageModel>(e.pipeline.value);
    auto named = catalogue.names.find(e.pipeline_id());
    s.models.push_back(serve::ServedModel{alias, named != catalogue.names.end() ? named->second : alias, lm.engine.n_ctx});
  }
  s.offered.insert(offer.begin(), offer.end());
  if (speech) s.speech = serve::speech::SpeechServing{speech->first, speech->second};
  if (device.session) s.device_id = device.session->identity.device_id;
  if (breaker_status) {
    s.in_use = breaker_status->in_use;
    s.model_names = breaker_status->model_names;
  }
  return s;
}

// The serving proxy's task: the port is read when it first runs; a proxy that ends with an error
// is logged and the agent goes on without one.
Task<void> run_serving_proxy_task(runtime::WatchReceiver<bool> peer_serving, runtime::WatchSender<bool> lan,
                                  std::shared_ptr<serve::ServeContext> serve) {
  auto r = co_await serve::run_serving_proxy(serve::serve_port(), std::move(peer_serving), std::move(lan),
                                             std::move(serve));
  if (!r) LOG_ERROR(kTarget, "serving proxy failed", {"error", r.error().text()});
}

}  // namespace

asio::awaitable<Result<StartedDaemon, CoreError>> start_daemon(const DaemonContext& ctx, const DaemonDeps& deps) {
  auto ex = co_await asio::this_coro::executor;
  runtime::Clock& clock = *deps.clock;
  const auto& root = ctx.root;

  // 1. Boot guard: before anything of this start, since it may hand the process to the previous
  // program.
  if (deps.update_boot_guard) {
    if (auto r = platform::update::run_update_boot_guard(root, agent_version(), deps.exec_installed); !r) {
      LOG_WARN(kTarget, "update boot guard failed", {"error", r.error()});
    }
  }
  // 2. Data folders.
  if (auto r = ensure_data_layout(root); !r) co_return fail(std::move(r).error());
  // 3. Crash-test hook, read on the blocking pool.
  bool crash = false;
  try {
    crash = co_await runtime::spawn_blocking([root] { return crash_test_marker_set(root); });
  } catch (...) {
    crash = false;
  }
  if (crash) co_return fail(CoreError::other("test-crash marker"));
  // 4. Platform entries and app changes cut short.
  try {
    const bool headless = ctx.headless;
    platform::Programs* programs = deps.programs;
    co_await runtime::spawn_blocking([root, headless, programs, dirs = ctx.user_dirs, &clock] {
      platform::service::install_service_files(dirs, *programs, root, headless);
      connect::recover_cut_short_changes_at_start(connect::connect_state_dir(root), clock);
    });
  } catch (...) {
  }
  // 5.
  LOG_INFO(kTarget, "tessaryn daemon starting", {"version", agent_version()}, {"root", root},
           {"edition", ctx.headless ? "headless" : "desktop"}, {"channel", "prod"});
  // 6. Session.
  std::optional<state::session::Session> session;
  {
    auto loaded = state::session::load_session(root);
    if (!loaded) {
      LOG_WARN(kTarget, "session unreadable; starting unonboarded", {"error", loaded.error()});
    } else if (*loaded) {
      session = std::move(**loaded);
      LOG_INFO(kTarget, "session loaded", {"device", session->identity.device_id},
               {"api", session->identity.api_url});
    }
    if (!session) {
      LOG_INFO(kTarget, fmt::format("not onboarded; run: {}", facts::cli_command_hint("register --registration-key <key>")));
    }
  }
  // 7-10. Desired state, installed flags, registration settings, saved.
  auto desired = state::desired::load_desired_state(root);
  if (!desired) co_return fail(std::move(desired).error());
  mark_installed_pipelines(*desired, root);
  if (session) {
    if (auto applied = fold::apply_registration_settings(root, *session, *desired)) {
      desired = std::move(*applied);
    }
  }
  // Written only when start-up changed it: an unchanged document asks nothing of a full disk.
  {
    auto on_disk = state::files::read_all(state::desired::desired_state_path(root));
    if (!on_disk || *on_disk != state::desired::render_desired_state(*desired)) {
      if (auto r = state::desired::save_desired_state(*desired, root); !r) {
        const CoreError& e = r.error();
        std::string why = e.is(ErrorKind::Io) ? e.io_code().message() : e.text();
        if (e.io_code() == std::errc::no_space_on_device) why = "the disk is full; free some space and start it again";
        co_return fail(CoreError::other(
            fmt::format("{} couldn't be saved: {}", display_path(state::desired::desired_state_path(root)), why)));
      }
    }
  }

  // 11. Running marker, locked for the run.
  const auto marker_path = state_dir(root) / "running";
  auto marker = take_running_marker(marker_path);
  if (marker.locked_elsewhere) co_return fail(CoreError::other(std::string(kAlreadyRunning)));
  if (marker.error) {
    LOG_WARN(kTarget, "running marker not written; the next start can't tell a crash from a quit",
             {"error", *marker.error});
  }

  // 12. Classifier queue.
  auto [classifier_tx, classifier_rx] = runtime::channel<ClassifierDetection>(kEventQueueCapacity);

  // 13. Log trim, stale temporary files, free space.
  auto storage = std::make_shared<telemetry::device::StorageReader>(clock, "/proc/self/mountinfo", root);
  std::optional<std::uint64_t> free_disk;
  try {
    free_disk = co_await runtime::spawn_blocking([root, storage] {
      platform::update::sweep_stale_staging(root);
      return run_log_trim_task(root, *storage);
    });
  } catch (...) {
    free_disk.reset();
  }

  // 14. What the engines share, and the GPU probe on a thread of its own; nobody waits for it.
  auto engines = std::make_shared<engines::EngineContext>(clock);
  engines->note_free_disk_bytes(free_disk);
  engines::gpu::start_gpu_probe_thread(engines->gpu_probe(), engines::llm::builds::llama_build_dir(root));

  // 15. Engine events and the engine worker.
  auto [engine_tx, engine_rx] = runtime::channel<engines::EngineEvent>(kEventQueueCapacity);
  EngineWorker worker = deps.start_engine_worker
                            ? deps.start_engine_worker(ex, root, classifier_tx, engine_tx, engines)
                            : lifecycle::start_engine_reconciler(ex, root, clock, classifier_tx, engine_tx, engines);

  // 17. Control socket.
  if (deps.control_socket) {
    runtime::spawn_detached(ex, ipc::serve_control_socket(root, ctx.status_tx.subscribe(), ctx.request_tx, clock));
  }

  // 18. Request statistics.
  auto [stats_tx, stats_rx] = runtime::channel<reporting::metrics::FinishedRequestStats>(kRequestStatsQueue);

  // 19-30. The Brennix client and the watch values.
  Device device;
  state::desired::DesiredState desired_state;
  lifecycle::Models models;
  TaskWatches watches;
  Serving serving;
  Apps apps;
  TelemetryInputs inputs;
  device.headless = ctx.headless;
  device.session = std::move(session);
  desired_state = std::move(*desired);
  inputs.free_disk_bytes = free_disk;
  inputs.metrics = reporting::metrics::metrics_state_from(serve::new_request_signals(clock));
  inputs.storage = storage;
  device.control_client =
      make_client(deps, ex, device.session ? std::optional(device.session->identity) : std::nullopt);
  auto [client_tx, client_rx] = runtime::watch<ControlClientPtr>(device.control_client);
  auto [route_tx, route_rx] = runtime::watch(desired_state.routing);
  auto [key_tx, key_rx] = runtime::watch(key_ids_of(desired_state));
  auto [index_tx, index_rx] = runtime::watch(state::desired::pipeline_index_map(desired_state));
  serving.engines = engines;
  auto offer = co_await refresh_serving(root, desired_state, engines->gpu_probe());
  auto [offer_tx, offer_rx] = runtime::watch(std::move(offer));
  auto [any_tx, any_rx] = runtime::watch(state::desired::any_pipeline_serving(desired_state));
  // The breaker status reaches the serving proxy through its serving state, which the agent
  // rebuilds when the status changes.
  auto breaker_status_tx = runtime::watch<BreakerStatusPtr>(std::make_shared<const serve::BreakerStatus>()).first;
  auto app_names_tx = runtime::watch<AppNamesPtr>(std::make_shared<const std::vector<AppName>>()).first;
  auto [speech_tx, speech_rx] =
      runtime::watch<std::optional<std::pair<std::string, std::uint16_t>>>(std::nullopt);
  serving.routing = std::make_shared<routing::SharedRoutingState>(routing::new_routing_state());
  if (desired_state.routing_policy) {
    auto lock = serving.routing->lock();
    if (auto r = routing::apply_routing_policy(*lock, *desired_state.routing_policy); !r) {
      LOG_WARN(kTarget, "stored routing policy rejected; running the route", {"error", r.error()});
    }
    lock->set_serving_names(state::desired::served_alias_index(desired_state));
  }
  auto [peer_tx, peer_rx] = runtime::watch(desired_state.peer_serving_enabled);
  auto [peers_tx, peers_rx] = runtime::watch(peers_in_use(desired_state));
  auto [serving_state_tx, serving_state_rx] = runtime::watch(false);

  // 32. Serving proxy and credential holder.
  serving.serve = serve::new_serve_context(ex, clock);
  serving.serve->routing = serving.routing;
  inputs.analytics_buffer = std::make_shared<telemetry::analytics::AnalyticsBuffer>();
  serving.serve->analytics = inputs.analytics_buffer;
  // The recorder of the apps' uses, which the router and the Claude gateway note requests with.
  apps.app_uses = std::make_shared<connect::AppUseNotes>(connect::connect_state_dir(root), clock);
  serving.serve->note_app_request = [uses = apps.app_uses](std::optional<std::string_view> user_agent) {
    uses->note_app_request(user_agent);
  };
  serving.cloud_keys_rx = serving.serve->route_keys;
  reporting::metrics::connect_request_stats(*serving.serve, std::move(stats_tx));
  lifecycle::model_runtime::connect_engine_facts(*serving.serve, engines);
  serving.serve->serving_state.store(std::make_shared<const serve::ServingState>(
      serving_state_of(desired_state, Catalogue{}, device, offer_rx.borrow(), std::nullopt, breaker_status_tx.borrow())));
  serving.serve->serving.store(state::desired::any_pipeline_serving(desired_state));
  serving.serve->peer_serving.store(desired_state.peer_serving_enabled);
  if (deps.cloud_base_url) serving.serve->cloud_base_url = deps.cloud_base_url;
  inputs.connectivity.breaker = reporting::metrics::breaker_view(serving.serve->breaker);
  inputs.connectivity.reachable = deps.connectivity_probe;
  if (!inputs.connectivity.reachable) {
    inputs.connectivity.reachable = [&clock](const reporting::metrics::ProbeTarget& t) { return reporting::metrics::probe_reachable(t, clock); };
  }
  {
    auto load_refusals = [folder = state_dir(root)] { return serve::RefusalStore::load(folder); };
    std::shared_ptr<serve::RefusalStore> refusals;
    try {
      refusals = co_await runtime::spawn_blocking(std::move(load_refusals));
    } catch (...) {
      refusals.reset();
    }
    if (!refusals) refusals = serve::RefusalStore::load(std::nullopt);  // empty
    serve::use_refusal_store(*serving.serve, refusals);
    if (deps.refused_settings_list) runtime::spawn_detached(ex, serve::fetch_refused_settings_list(refusals, clock));
  }
  // The status follows the listener at once (a full queue leaves it to the next status tick).
  serving.serve->listener_changed = [tx = ctx.request_tx]() mutable {
    (void)tx.try_send(AgentRequest{AgentRequest::ListenerChanged{}});
  };
  if (deps.serving_proxy) {
    // Until its first bind the API is not served yet: the status says so rather than the address.
    serving.serve->listener_problem.store(std::make_shared<const std::optional<std::string>>("starting"));
    runtime::spawn_detached(ex, run_serving_proxy_task(peer_rx, std::move(serving_state_tx), serving.serve));
  }
  // The connected-tools watch has no reader until the Claude gateway starts.
  auto apps_tx = runtime::watch<AppRecordsPtr>(std::make_shared<const AppRecords>()).first;
  auto [cred_tx, cred_rx] = runtime::watch<control::credential_holder::PeerCredentialsPtr>(nullptr);
  serving.credential_rx = cred_rx;
  runtime::spawn_detached(ex, control::credential_holder::run_credential_holder(client_rx, peers_rx, std::move(cred_tx), clock));
  runtime::spawn_detached(ex, serve::hand_credentials_to_proxy(std::move(cred_rx), serving.serve));
  // 33. Cloud keys.
  runtime::spawn_detached(ex, control::cloud_keys::run_cloud_keys(route_rx, key_rx, client_rx, serving.serve->route_keys,
                                                         serve::credentials_refused(serving.serve->breaker), clock));

  // Model downloads and removals, reporting on the job event queue.
  models.downloads.model_jobs.root = root;
  models.downloads.model_jobs.events = std::move(worker.job_events_tx);
  models.downloads.model_jobs.executor = ex;
  models.downloads.model_jobs.http = std::make_shared<http::Client>(ex, clock);
  models.downloads.model_jobs.clock = &clock;
  models.downloads.model_jobs.start_download = deps.start_download;
  device.control_client_tx = std::move(client_tx);
  watches.route_tx = std::move(route_tx);
  watches.key_ids_tx = std::move(key_tx);
  watches.pipeline_index_tx = std::move(index_tx);
  watches.serving_offer_tx = std::move(offer_tx);
  watches.any_serving_tx = std::move(any_tx);
  watches.breaker_status_tx = std::move(breaker_status_tx);
  apps.apps_tx = std::move(apps_tx);
  apps.app_names_tx = std::move(app_names_tx);
  watches.peer_serving_tx = std::move(peer_tx);
  watches.peers_in_use_tx = std::move(peers_tx);
  models.speech_serving_tx = std::move(speech_tx);

  // 34. Brennix connection.
  auto opener = deps.zenoh_opener ? deps.zenoh_opener : transport::zenoh::client_opener(clock);
  StartedDaemon started{std::move(device),
                        std::move(desired_state),
                        std::move(models),
                        LocalCommands{},
                        std::move(watches),
                        std::move(serving),
                        std::move(apps),
                        Catalogue{},
                        {},
                        std::move(inputs),
                        connection::BrennixConnection(clock, std::move(opener)),
                        marker_path,
                        marker.fd,
                        std::move(worker.reconcile_tx),
                        std::move(worker.job_events_rx),
                        std::move(classifier_rx),
                        std::move(engine_rx),
                        marker.existed,
                        std::move(stats_rx)};
  co_await connection::open_control_connection(started.connection, started.device.session);
  connection::schedule_reconnect(started.connection, started.connection.has_session());

  // 35. Model names, settings and load times.
  try {
    auto loaded = co_await runtime::spawn_blocking([root] { return load_runtime_records(root); });
    started.catalogue.names = std::move(loaded.model_names);
    started.model_settings = std::move(loaded.model_settings);
    started.models.runtime = lifecycle::model_runtime::new_runtime_maps(std::move(loaded.load_times));
  } catch (...) {
    started.models.runtime = lifecycle::model_runtime::new_runtime_maps({});
  }
  // 36. Analytics state and setup attempt.
  try {
    auto wall = clock.wall_now();
    auto loaded = co_await runtime::spawn_blocking([root, wall] {
      return std::make_pair(telemetry::analytics::load_analytics_state(root, wall),
                            state::setup_attempt::read_setup_attempt(root));
    });
    started.inputs.analytics = std::move(loaded.first);
    started.inputs.setup_attempt = std::move(loaded.second);
  } catch (...) {
  }
  // 37.
  started.inputs.last_log_trim = clock.now();
  started.inputs.sampler = std::make_shared<reporting::metrics::SharedSampler>(telemetry::device::new_device_sampler(
      clock, deps.gpu_probe, [storage = started.inputs.storage] { return storage->available_bytes(); }));
  co_return started;
}

// ---- the loop -----------------------------------------------------------------------------------

Agent::Agent(DaemonContext& c, const DaemonDeps& d, StartedDaemon& s, asio::any_io_executor e)
    : ctx(c),
      deps(d),
      clock(*d.clock),
      started(s),
      ex(std::move(e)),
      device(s.device),
      desired(s.desired),
      models(s.models),
      commands(s.commands),
      watches(s.watches),
      serving(s.serving),
      apps(s.apps),
      catalogue(s.catalogue),
      model_settings(s.model_settings),
      inputs(s.inputs),
      env(HandlerEnv{c.root, d.clock, c.headless,
                     [&d, ex = ex](std::optional<state::session::Identity> identity) {
                       return d.control_client ? d.control_client(std::move(identity))
                                               : control::build_control_client(ex, std::move(identity), *d.clock);
                     },
                     s.reconcile_tx.limiter, d.app_upkeep.engine ? &d.app_upkeep.engine->changes : nullptr}),
      update_check_tick(clock, kUpdateCheckPeriod, runtime::MissedTick::Delay),
      upkeep_tick(clock, kUpkeepPeriod, runtime::MissedTick::Burst),
      telemetry_period(daemon::telemetry_period(s.desired)),
      telemetry_tick(clock, telemetry_period, runtime::MissedTick::Burst) {}

void Agent::publish_status() {
  status::PublishContext pc{ctx.root, &ctx.status_tx, ctx.headless, &status_writer, &ctx.log_forwarder->problems};
  status::publish_status(pc, status_inputs(), conn().has_session());
}

StatusInputs Agent::status_inputs() const {
  return StatusInputs{device, desired, models, serving, apps, catalogue, model_settings, inputs};
}

connection::BrennixConnection& Agent::conn() noexcept { return started.connection; }
const ReconcileSender& Agent::reconcile_tx() const noexcept { return started.reconcile_tx; }

lifecycle::DeployContext Agent::deploy_context() {
  return lifecycle::DeployContext{&clock, ctx.root, ex, device.control_client};
}

void Agent::request_reconcile() {
  ReconcileRequest r{ReconcileRequest::Reconcile{desired, ReconcileContext{"", std::nullopt, std::nullopt}, std::nullopt}};
  (void)send_reconcile_request(reconcile_tx(), std::move(r));
}

asio::awaitable<void> Agent::note_device_known(bool unknown) {
  if (unknown == device.unknown) co_return;
  device.unknown = unknown;
  co_await refresh_routing_policy(true);
}

namespace {

// Sends a watch value only when it differs from the one held.
template <class T>
void send_if_changed(runtime::WatchSender<T>& tx, T value) {
  tx.send_if_modified([&](T& held) {
    if (held == value) return false;
    held = std::move(value);
    return true;
  });
}

// Replaces a shared record only when the new one differs from the one held; true when it did.
template <class T>
bool replace_if_changed(runtime::WatchSender<std::shared_ptr<const T>>& tx, T value) {
  return tx.send_if_modified([&](std::shared_ptr<const T>& held) {
    if (held && *held == value) return false;
    held = std::make_shared<const T>(std::move(value));
    return true;
  });
}

// The route view as the status places it: the step marks by plan position, or, while a rule is
// in force, that rule's destination.
LiveRouteMarks live_route_marks(const serve::RouteHealth& view, const state::desired::DesiredState& effective) {
  LiveRouteMarks marks;
  marks.rule_in_force = view.rule_active;
  if (view.rule_active) {
    if (view.in_use && view.in_use->rule_id && effective.routing_policy) {
      for (const auto& rule : effective.routing_policy->rules) {
        if (rule.id == *view.in_use->rule_id) marks.rule_destination = rule.to;
      }
    }
    return marks;
  }
  marks.now.reserve(view.now.size());
  for (const auto step : view.now) marks.now.push_back(static_cast<vurn_core::status::StepState>(step));
  marks.trouble.reserve(view.trouble.size());
  for (const auto& trouble : view.trouble) {
    marks.trouble.push_back(trouble ? std::optional(static_cast<vurn_core::status::PeerTrouble>(*trouble)) : std::nullopt);
  }
  return marks;
}

}  // namespace

void refresh_route_view(Serving& s, TaskWatches& watches, const state::desired::DesiredState& desired,
                        const lifecycle::Models& models, const Catalogue& catalogue, const Device& device,
                        runtime::Instant now) {
  if (!s.routing || !s.serve || !s.serve->breaker || !s.cloud_keys_rx) return;
  const auto keys = s.cloud_keys_rx->load();
  const auto serving = s.serve->serving_state.load();
  if (!keys || !serving) return;
  const auto view = serve::current_route_view(*s.serve, *keys, !serving->models.empty(), now);
  if (view) {
    s.current_route = live_route_marks(*view, *effective_desired_state(desired, device));
  } else {
    s.current_route.reset();
  }
  if (replace_if_changed(watches.breaker_status_tx, serve::breaker_status_for_telemetry(serving->models, view))) {
    refresh_serving_state(s, watches, desired, models, catalogue, device);
  }
}

// The models offered to coding apps under the routing in force: the language models the serving
// proxy serves, for the Claude gateway's list, the apps' names and the connected-tools update. True
// when the engine runs every one of them (loaded, or parked until a request comes).
bool refresh_offered_models(Apps& s, const state::desired::DesiredState& desired, const Device& device,
                            const lifecycle::Models& models, const Catalogue& catalogue) {
  const auto view = effective_desired_state(desired, device);
  std::vector<connect::ServedModelView> served;
  bool engine_ready = true;
  for (const auto& e : view->pipelines) {
    if (!e.installed || e.pipeline.kind() != PipelineKind::LanguageModel || !e.pipeline.has_serving()) continue;
    connect::ServedModelView m;
    m.name = state::desired::serving_alias(e.pipeline);
    if (auto named = catalogue.names.find(e.pipeline_id()); named != catalogue.names.end()) m.display_name = named->second;
    // What the engine runs, as the connect command reads it from the status: not the setting asked for.
    const lifecycle::RunningModel running = lifecycle::running_model(models, m.name);
    m.context = running.context;
    m.tools = running.tools;
    auto load = models.runtime.load_states.find(e.pipeline_id());
    engine_ready = engine_ready && load != models.runtime.load_states.end() &&
                   (load->second.state == vurn_core::status::ModelState::Loaded || load->second.state == vurn_core::status::ModelState::Idle);
    served.push_back(std::move(m));
  }
  const connect::RoutingView routing{view->routing, view->routing_policy ? &*view->routing_policy : nullptr};
  auto offered = connect::summarize_app_routes(served, routing, std::nullopt);
  std::vector<AppName> names;
  names.reserve(offered.size());
  for (const auto& r : offered) names.push_back(AppName{r.name, connect::route_label(r), r.context});
  (void)replace_if_changed(s.app_names_tx, std::move(names));
  (void)replace_if_changed(s.apps_tx, offered);
  s.connected_tools = std::move(offered);
  return engine_ready;
}

asio::awaitable<void> Agent::refresh_routing_policy(bool reinstall) {
  const auto view = effective_desired_state(desired, device);
  const state::desired::DesiredState& effective = *view;
  send_if_changed(watches.route_tx, effective.routing);
  send_if_changed(watches.key_ids_tx, key_ids_of(effective));
  if (serving.routing) {
    auto outcome = routing::refresh_routing_state(*serving.routing, effective.routing_policy ? &*effective.routing_policy : nullptr,
                                                  reinstall, state::desired::served_alias_index(effective));
    if (reinstall) serving.current_route.reset();
    if (outcome.rejected) {
      LOG_WARN(kTarget, "routing policy rejected; keeping the last good policy", {"error", *outcome.rejected});
    }
  }
  send_if_changed(watches.pipeline_index_tx, state::desired::pipeline_index_map(desired));
  auto offer = co_await refresh_serving(ctx.root, effective, serving.engines->gpu_probe());
  send_if_changed(watches.serving_offer_tx, std::move(offer));
  send_if_changed(watches.any_serving_tx, state::desired::any_pipeline_serving(effective));
  send_if_changed(watches.peers_in_use_tx, peers_in_use(effective));
  send_if_changed(watches.peer_serving_tx, effective.peer_serving_enabled);
  refresh_serving_state(serving, watches, desired, models, catalogue, device);
  auto consent = analytics_context();
  reporting::analytics::apply_analytics_consent(consent);
}

void refresh_serving_state(Serving& s, const TaskWatches& watches, const state::desired::DesiredState& desired,
                           const lifecycle::Models& models, const Catalogue& catalogue, const Device& device) {
  if (!s.serve) return;
  s.serve->serving_state.store(std::make_shared<const serve::ServingState>(
      serving_state_of(desired, catalogue, device, watches.serving_offer_tx.borrow(), models.speech_serving_tx.borrow(),
                       watches.breaker_status_tx.borrow())));
  s.serve->serving.store(state::desired::any_pipeline_serving(desired));
  s.serve->peer_serving.store(watches.peer_serving_tx.borrow());
}

namespace {

// One source of the loop: the arm it waits on, whether the event the arm gave is the end of its
// queue (which leaves the source out for the rest of the round; none: it has no end), and what
// the loop does with an event (true: shut down). A source's place in the loop's list is its
// priority when several are ready.
struct LoopSource {
  runtime::Arm* arm;
  std::function<bool()> ended;
  std::function<Task<bool>()> handle;
};

// An arm that is never ready (a source the agent has nothing for).
class NeverArm final : public runtime::Arm {
 public:
  bool poll() override { return false; }
  void subscribe(runtime::detail::Waiter&) override {}
  void unsubscribe() override {}
};

struct LoopResources {
  std::optional<runtime::SignalStream> sigint, sigterm, sighup;
  runtime::Receiver<platform::session_end::SessionEnding> session_end_rx;
  std::optional<runtime::Receiver<telemetry::log_forward::ForwardedLog>> log_record_rx;
};

}  // namespace

reporting::analytics::AnalyticsContext Agent::analytics_context() { return daemon::analytics_context(env, command_records()); }

CommandRecords Agent::command_records() noexcept { return CommandRecords{device, desired, models, inputs, serving}; }

UpkeepEnv upkeep_env(Agent& a) { return UpkeepEnv{a.env, a.ex, a.ctx.request_tx, a.deps.app_upkeep}; }

UpkeepRecords upkeep_records(Agent& a) {
  return UpkeepRecords{a.device, a.desired, a.models, a.inputs, a.serving, a.apps, a.catalogue, a.update_confirm_ticks};
}

RequestRecords Agent::request_records() noexcept {
  return RequestRecords{device,  desired,   models,         inputs,                     serving,         commands,
                        apps,    catalogue, model_settings, ctx.log_forwarder->problems, ctx.show_window_tx};
}

void Agent::requeue_analytics() {
  auto ctx = analytics_context();
  reporting::analytics::requeue_analytics_on_disconnect(ctx);
}

namespace {

// Drains job events and engine events while the engines stop (an engine's stop may wait for room
// on the engine-event queue); ends on the reply, a dropped slot or a refused send.
Task<void> stop_engines_within(Agent& a) {
  auto [reply_tx, reply_rx] = runtime::oneshot<std::monostate>();
  ReconcileRequest stop{ReconcileRequest::StopAll{std::move(reply_tx)}};
  if (send_reconcile_request(a.reconcile_tx(), std::move(stop)) != ReconcileSend::Queued) co_return;
  struct ReplyArm final : runtime::detail::CellArm {
    explicit ReplyArm(runtime::OneshotReceiver<std::monostate>& rx) : CellArm(*rx.state()), st(rx.state().get()) {}
    bool poll() override {
      std::lock_guard lk(st->mu);
      return st->sender_gone;
    }
    runtime::detail::OneshotState<std::monostate>* st;
  } reply(reply_rx);
  runtime::RecvArm<JobEvent> jobs(a.started.job_events_rx);
  runtime::RecvArm<engines::EngineEvent> engine_events(a.started.engine_events_rx);
  const std::array<runtime::Arm*, 3> arms{&reply, &jobs, &engine_events};
  for (;;) {
    const auto i = co_await runtime::select(std::span<runtime::Arm* const>(arms.data(), arms.size()));
    if (i == 0) co_return;
    // What arrived is dropped; a queue that ended sits out the rest of the wait.
    if ((i == 1 && !jobs.value) || (i == 2 && !engine_events.value)) arms[i]->disable();
    jobs.value.reset();
    engine_events.value.reset();
  }
}

// The app-list task and the upkeep round's pass over connected apps get until one deadline to
// finish before the apps are put back; one that does not is left to run, its result unused.
Task<void> wait_for_app_tasks(Agent& a) {
  const auto deadline = a.clock.now() + kAppTasksLimit;
  auto left = [&] { return std::max(runtime::Duration::zero(), deadline - a.clock.now()); };
  bool in_time = true;
  if (a.apps.tools_update_task) in_time = (co_await a.apps.tools_update_task->join_for(a.clock, left())).has_value();
  if (a.apps.app_upkeep_task) {
    const bool done = (co_await a.apps.app_upkeep_task->join_for(a.clock, left())).has_value();
    in_time = in_time && done;
  }
  if (!in_time) LOG_DEBUG(kTarget, "app tasks still running; putting the apps back without them");
}

// The ordered shutdown.
Task<void> run_shutdown(Agent& a) {
  auto& conn = a.conn();
  if (a.serving.serve) a.serving.serve->stopping.store(true);
  // 1. Last analytics round: what was sent unconfirmed goes back when no router is there to
  // confirm it; app changes are recorded.
  {
    auto ctx = a.analytics_context();
    if (!conn.has_session() || !transport::zenoh::transport_is_connected(*conn.transport)) {
      a.requeue_analytics();
    }
    const bool app_events = reporting::analytics::queue_app_change_events(ctx);
    if (reporting::analytics::record_connected_app_changes(ctx, {}) || app_events) {
      telemetry::analytics::persist_analytics_state(*ctx.analytics, ctx.root);
    }
  }
  // 2. What is still queued for Brennix, then the offline message: 3 s at most for both.
  if (conn.has_session()) co_await connection::publish_offline(conn);
  take_batch_reports(a);  // what became of the analytics batches put by now
  // 3-4.
  platform::session_end::mark_agent_stopped();
  {
    status::PublishContext pc{a.ctx.root, &a.ctx.status_tx, a.ctx.headless, &a.status_writer,
                              &a.ctx.log_forwarder->problems};
    status::publish_status(pc, a.status_inputs(), false);
    co_await a.status_writer.flush();
  }
  // 5. Connected apps back.
  if (a.put_apps_back) {
    a.apps.stop_flag->store(true);
    co_await wait_for_app_tasks(a);
    const auto connect_dir = connect::connect_state_dir(a.ctx.root);
    const auto deadline = a.clock.now() + std::chrono::seconds(7);
    auto unticking = runtime::spawn(a.ex, runtime::spawn_blocking([apps = a.deps.app_upkeep.apps, connect_dir, deadline,
                                                                   engine = a.deps.app_upkeep.engine,
                                                                   clock = &a.clock] {
                                      connect::DeadlineScope limit(deadline, *clock);
                                      return connect::untick_apps_for_shutdown(*apps, connect_dir, engine->unticked);
                                    }));
    auto outcome = co_await unticking.join_for(a.clock, std::chrono::seconds(8));
    if (!outcome) {
      LOG_WARN(kTarget, "connected apps not all unticked in time");
    } else if (!*outcome) {
      LOG_WARN(kTarget, "connected apps not unticked", {"error", outcome->error().message});
    } else if (!**outcome) {
      LOG_WARN(kTarget, "connected apps not unticked", {"error", (**outcome).error().text()});
    } else {
      for (const auto& app : ***outcome) LOG_INFO(kTarget, "unticked until Vurn serves again", {"tool", app.tool});
    }
    // Apps still open get their changes from a hidden command once they close.
    const auto waiting = a.deps.app_changes_waiting;
    const auto relaunch = a.deps.relaunch;
    const auto root = a.ctx.root;
    platform::Programs* programs = a.deps.programs;
    runtime::Clock* clock = &a.clock;
    std::optional<Result<void, CoreError>> started;
    try {
      started = co_await runtime::spawn_blocking([=]() -> std::optional<Result<void, CoreError>> {
        if (!(waiting ? waiting(connect_dir) : connect::has_pending_changes(connect_dir))) return std::nullopt;
        const std::vector<std::string> args{"finish-disconnects", "--after", std::to_string(::getpid())};
        return relaunch ? relaunch(root, args) : platform::service::relaunch_with_systemd_run(*programs, root, args, *clock);
      });
    } catch (const std::exception& e) {
      started = fail(CoreError::other(e.what()));
    }
    if (started && *started) {
      LOG_INFO(kTarget, "waiting for open apps to close, to put them back");
    } else if (started) {
      LOG_WARN(kTarget, "open apps go back when Vurn next runs", {"error", started->error()});
    }
  }
  // 6. Engines, 10 s at most; whatever is left of their process groups goes.
  auto stopping = runtime::spawn(a.ex, stop_engines_within(a));
  auto stopped = co_await stopping.join_for(a.clock, kStopEnginesLimit);
  if (!stopped) {
    LOG_WARN(kTarget, "engines did not stop in time; exiting anyway");
    stopping.abort();
    kill_engine_process_groups();
  }
  // 7. Brennix session.
  if (conn.has_session()) co_await connection::drop_session(conn, transport::zenoh::kCloseLimit);
  co_await conn.publisher.stop();
  // 8. Running marker.
  const auto marker = a.started.running_marker;
  const int fd = a.started.running_marker_fd;
  a.started.running_marker_fd = -1;
  try {
    co_await runtime::spawn_blocking([marker, fd] {
      std::error_code ec;
      std::filesystem::remove(marker, ec);
      if (fd >= 0) ::close(fd);
    });
  } catch (...) {
  }
}

// The inbox arm: a sample, or the end of the subscription.
Task<void> on_inbox_end(Agent& a) {
  LOG_WARN(kTarget, "command stream error", {"error", "the command subscription ended"});
  co_await connection::drop_session(a.conn(), connection::kLostSessionCloseLimit);
  a.requeue_analytics();
  a.conn().offline_since.reset();
  a.conn().retry_delay = connection::kFirstRetryDelay;
  connection::schedule_reconnect(a.conn(), false);
  bool unknown = co_await connection::check_device_known(a.conn(), a.device, a.ctx.headless);
  co_await a.note_device_known(unknown);
  a.publish_status();
}

Task<void> on_log_record(Agent& a, telemetry::log_forward::ForwardedLog record) {
  if (!a.conn().has_session()) co_return;
  transport::messages::LogRecord body{std::move(record.message), std::move(record.severity),
                                      std::move(record.category)};
  a.conn().publisher.publish(a.conn().transport, Publication::Log{std::move(body)});
}

// One telemetry round over the agent's records, its outbox carried out.
Task<void> on_telemetry_tick(Agent& a) {
  Outbox out;
  co_await run_telemetry_round(
      a.env, TelemetryRecords{a.device, a.desired, a.models, a.watches, a.serving, a.apps, a.catalogue, a.inputs},
      a.conn().transport, out);
  co_await send_outbox(a, std::move(out));
}

// The upkeep round, its handlers' outboxes carried out in turn, with the router watchdog between
// the connected apps and the rest.
Task<void> run_upkeep(Agent& a) {
  const auto env = upkeep_env(a);
  {
    Outbox out;
    co_await run_app_changes_upkeep(env, upkeep_records(a), out);
    co_await send_outbox(a, std::move(out));
  }
  {
    Outbox out;
    co_await disconnect_ended_apps(env, upkeep_records(a), out);
    co_await send_outbox(a, std::move(out));
  }
  // 3. Router watchdog.
  if (co_await connection::watch_control_connection(a.conn())) {
    a.requeue_analytics();
    bool unknown = co_await connection::check_device_known(a.conn(), a.device, a.ctx.headless);
    co_await a.note_device_known(unknown);
    a.publish_status();
  }
  Outbox out;
  co_await run_upkeep_round(env, upkeep_records(a), a.conn().has_session(), out);
  co_await send_outbox(a, std::move(out));
}

// A tick of the reconnect timer: reconnects only while there is no Brennix session, the device is
// onboarded and Brennix still knows it; while it does not, each tick only asks again.
Task<void> reconnect_if_due(Agent& a) {
  if (a.conn().has_session() || !a.device.session || a.device.unknown) {
    if (!a.conn().has_session() && a.device.session && a.device.unknown) {
      // While Brennix does not know the device, each tick only asks again.
      bool unknown = co_await connection::check_device_known(a.conn(), a.device, a.ctx.headless);
      if (!unknown) {
        a.device.unknown = false;
        co_await a.refresh_routing_policy(true);
        co_await connection::replace_control_connection(a.conn(), a.device.session, a.desired, a.models, a.reconcile_tx());
        a.publish_status();
      }
    }
    co_return;
  }
  co_await connection::replace_control_connection(a.conn(), a.device.session, a.desired, a.models, a.reconcile_tx());
  bool unknown = co_await connection::check_device_known(a.conn(), a.device, a.ctx.headless);
  co_await a.note_device_known(unknown);
  a.publish_status();
}

}  // namespace

asio::awaitable<Result<void, CoreError>> run_daemon(DaemonContext ctx, DaemonDeps deps) {
  auto ex = co_await asio::this_coro::executor;
  // Without the process's forwarder (tests) the agent keeps its problems in one of its own, which
  // no log record reaches.
  if (!ctx.log_forwarder) ctx.log_forwarder = std::make_shared<telemetry::log_forward::LogForwarder>(*deps.clock);
  // The signal listeners come first: a signal during start-up is then taken by the first round
  // and ends the agent through the ordered shutdown instead of killing it half started.
  LoopResources res;
  if (deps.signals) {
    try {
      res.sigint.emplace(ex, std::initializer_list<int>{SIGINT});
      res.sigterm.emplace(ex, std::initializer_list<int>{SIGTERM});
      res.sighup.emplace(ex, std::initializer_list<int>{SIGHUP});
    } catch (const std::system_error& e) {
      co_return fail(CoreError::io(e.code()));
    }
  }
  if (!deps.app_upkeep.procs) {
    deps.app_upkeep.procs = std::make_shared<connect::ProcessInspector>(ctx.user_dirs.host_root, *deps.clock);
  }
  if (!deps.app_upkeep.engine) deps.app_upkeep.engine = std::make_shared<connect::EngineState>(*deps.clock);
  if (!deps.app_upkeep.apps) {
    // The apps are pointed at the local API on loopback and at the Claude gateway; the integrations
    // hold the inspector and the clock, which the deps keep for the agent's whole life.
    connect::AppsSetup apps;
    apps.dirs = ctx.user_dirs;
    apps.api_base = "http://127.0.0.1:" + std::to_string(facts::env_port(facts::kServePortVar, facts::kDefaultServePort));
    apps.gateway_port = facts::env_port(facts::kClaudeGatewayPortVar, facts::kDefaultClaudeGatewayPort);
    apps.connect_dir = connect::connect_state_dir(ctx.root);
    deps.app_upkeep.apps =
        std::make_shared<const connect::Registry>(connect::apps_registry(apps, *deps.app_upkeep.procs, *deps.clock,
                                                                      *deps.app_upkeep.engine));
  }
  auto started = co_await start_daemon(ctx, deps);
  if (!started) co_return fail(std::move(started).error());
  Agent a(ctx, deps, *started, ex);

  // Preamble.
  a.update_confirm_ticks = platform::update::load_update_record(ctx.root) ? 6 : 0;
  {
    auto consent = a.analytics_context();
    reporting::analytics::apply_analytics_consent(consent);
  }
  a.conn().publisher.start(ex);
  co_await connection::announce_online(a.conn(), a.desired, a.models, a.reconcile_tx());
  {
    bool unknown = co_await connection::check_device_known(a.conn(), a.device, ctx.headless);
    co_await a.note_device_known(unknown);
  }
  co_await update_claude_gateway(a);
  co_await lifecycle::model_downloads::resume_interrupted_downloads(a.models.downloads, a.desired, a.device.control_client, a.device.session && !a.device.unknown,
                                                                  started->unclean_exit);
  a.publish_status();

  res.session_end_rx = platform::session_end::subscribe_session_end();
  res.log_record_rx = telemetry::log_forward::open_log_record_channel(*ctx.log_forwarder);
  a.update_check_tick = runtime::Interval(a.clock, kUpdateCheckPeriod, runtime::MissedTick::Delay);
  a.upkeep_tick = runtime::Interval(a.clock, kUpkeepPeriod, runtime::MissedTick::Burst);
  a.telemetry_period = telemetry_period(a.desired);
  a.telemetry_tick = runtime::Interval(a.clock, a.telemetry_period, runtime::MissedTick::Burst);

  NeverArm never_signal[3], never_log;
  // The sources and their arms are made once and selected on again and again; only the inbox
  // comes and goes with the session, so its arm follows the connection's receiver.
  {
    std::optional<runtime::SignalArm> sig_int, sig_term, sig_hup;
    if (res.sigint) sig_int.emplace(*res.sigint);
    if (res.sigterm) sig_term.emplace(*res.sigterm);
    if (res.sighup) sig_hup.emplace(*res.sighup);
    runtime::RecvArm<platform::session_end::SessionEnding> session_end(res.session_end_rx);
    NeverArm no_inbox;
    std::optional<runtime::RecvArm<transport::Sample>> inbox;
    const void* inbox_of = nullptr;  // the channel the inbox arm takes from
    runtime::RecvArm<JobEvent> jobs(a.started.job_events_rx);
    runtime::RecvArm<AgentRequest> requests(ctx.request_rx);
    runtime::TickArm update_check(a.update_check_tick);
    runtime::TickArm upkeep(a.upkeep_tick);
    runtime::RecvArm<engines::EngineEvent> engine_events(a.started.engine_events_rx);
    runtime::RecvArm<ClassifierDetection> classifier(a.started.classifier_rx);
    runtime::RecvArm<reporting::metrics::FinishedRequestStats> request_stats(a.started.request_stats_rx);
    // While requests keep finishing, the next batch is due here (disabled: taken as they come).
    runtime::SleepArm stats_batch(a.clock, runtime::Instant::max());
    stats_batch.disable();
    runtime::TickArm telemetry(a.telemetry_tick);
    runtime::RecvArm<telemetry::analytics::BatchReport> batch_reports(a.conn().publisher.batch_reports());
    std::optional<runtime::RecvArm<telemetry::log_forward::ForwardedLog>> logs;
    if (res.log_record_rx) logs.emplace(*res.log_record_rx);
    runtime::TickArm retry(a.conn().retry_timer);

    auto shutdown_on = [&a](const char* why) {
      return [&a, why]() -> Task<bool> {
        LOG_INFO(kTarget, why);
        a.put_apps_back = true;
        co_return true;
      };
    };
    auto either = [](auto& held, runtime::Arm& otherwise) -> runtime::Arm* {
      return held ? static_cast<runtime::Arm*>(&*held) : &otherwise;
    };
    // Every finished request queued by now (after `first`, taken already) in the order they
    // finished. After one, the next ones are taken in a batch; once a batch's time finds none,
    // the next one wakes the loop again at once.
    auto take_request_stats = [&](std::optional<reporting::metrics::FinishedRequestStats> first) -> Task<void> {
      auto& rx = a.started.request_stats_rx;
      lifecycle::Outbox out;
      const bool connected = a.conn().has_session();
      const runtime::Instant now = a.clock.now();
      std::optional<reporting::metrics::FinishedRequestStats> next = std::move(first);
      if (!next) next = rx.try_recv();
      const bool any = next.has_value();
      while (next) {
        reporting::telemetry_publish::handle_request_stats(a.inputs.metrics, a.desired, a.device.session, connected,
                                                           now, out, std::move(*next));
        next = rx.try_recv();
      }
      if (any) {
        rx.wake_when_queued(kRequestStatsQueue / 2);
        stats_batch.reset(now + kRequestStatsBatch);
        stats_batch.enable();
      } else {
        // A request that finishes from here on finds the loop asleep and wakes it; one queued
        // in between is taken by the loop's next look at the queue.
        rx.wake_when_queued(1);
        stats_batch.disable();
      }
      co_await send_outbox(a, std::move(out));
    };
    const auto sources = std::to_array<LoopSource>({
        {either(sig_int, never_signal[0]), {}, shutdown_on("interrupt received; shutting down")},
        {either(sig_term, never_signal[1]), {}, shutdown_on("terminate received; shutting down")},
        {either(sig_hup, never_signal[2]), {}, shutdown_on("hangup received; shutting down")},
        {&session_end, [&] { return !session_end.value; }, shutdown_on("the OS session is ending; shutting down")},
        {&no_inbox, {},
         [&]() -> Task<bool> {
           if (inbox->value) {
             Outbox out;
             co_await handle_inbox_sample(a.env, a.command_records(), out, std::move(*inbox->value));
             co_await send_outbox(a, std::move(out));
           } else {
             co_await on_inbox_end(a);
           }
           co_return false;
         }},
        {&jobs, [&] { return !jobs.value; },
         [&]() -> Task<bool> {
           JobEvent event = std::move(*jobs.value);
           if (auto* staged = std::get_if<JobEvent::UpdateStaged>(&event.value)) {
             Outbox out;
             if (handle_update_staged(a.env, out, std::move(*staged))) a.restart_for_update = true;
             co_await send_outbox(a, std::move(out));
             co_return a.restart_for_update;
           }
           lifecycle::Outbox out;
           co_await lifecycle::run_deploy_step(a.deploy_context(), a.models, a.desired, out, std::move(event));
           co_await send_outbox(a, std::move(out));
           co_return false;
         }},
        {&requests, [&] { return !requests.value; },
         [&]() -> Task<bool> {
           Outbox out;
           const bool shutdown = co_await handle_request(a.env, a.request_records(), out, std::move(*requests.value));
           co_await send_outbox(a, std::move(out));
           if (shutdown) a.put_apps_back = true;
           co_return shutdown;
         }},
        {&update_check, {},
         [&]() -> Task<bool> {
           if (a.device.session) spawn_update_check(a, false);
           co_return false;
         }},
        {&upkeep, {},
         [&]() -> Task<bool> {
           co_await run_upkeep(a);
           co_return false;
         }},
        {&engine_events, [&] { return !engine_events.value; },
         [&]() -> Task<bool> {
           lifecycle::Outbox out;
           handle_engine_event(a.models, a.desired, a.conn().has_session(), a.clock.now(), a.clock.wall_now(), out,
                               std::move(*engine_events.value));
           co_await send_outbox(a, std::move(out));
           co_return false;
         }},
        {&classifier, [&] { return !classifier.value; },
         [&]() -> Task<bool> {
           lifecycle::Outbox out;
           reporting::telemetry_publish::handle_classifier_detection(a.desired, a.device.session, a.conn().has_session(),
                                                                     a.clock.wall_now(), out, *classifier.value);
           co_await send_outbox(a, std::move(out));
           co_return false;
         }},
        {&request_stats, [&] { return !request_stats.value; },
         [&]() -> Task<bool> {
           co_await take_request_stats(std::move(request_stats.value));
           co_return false;
         }},
        {&stats_batch, {},
         [&]() -> Task<bool> {
           co_await take_request_stats(std::nullopt);
           co_return false;
         }},
        // Before the telemetry round: what became of the last round's batches decides the next.
        {&batch_reports, [&] { return !batch_reports.value; },
         [&]() -> Task<bool> {
           apply_batch_report(a, *batch_reports.value);
           co_return false;
         }},
        {&telemetry, {},
         [&]() -> Task<bool> {
           // The round counts every request finished before it, those of a batch under way too.
           co_await take_request_stats(std::nullopt);
           co_await on_telemetry_tick(a);
           co_return false;
         }},
        {either(logs, never_log), [&] { return logs && !logs->value; },
         [&]() -> Task<bool> {
           co_await on_log_record(a, std::move(*logs->value));
           co_return false;
         }},
        {&retry, {},
         [&]() -> Task<bool> {
           co_await reconnect_if_due(a);
           co_return false;
         }},
    });
    std::array<runtime::Arm*, std::tuple_size_v<decltype(sources)>> arms{};
    std::size_t inbox_source = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      arms[i] = sources[i].arm;
      if (arms[i] == &no_inbox) inbox_source = i;
    }

    for (;;) {
      // The telemetry period follows the desired state; a new one starts one period from now.
      const auto period = telemetry_period(a.desired);
      if (period != a.telemetry_period) {
        a.telemetry_period = period;
        a.telemetry_tick = runtime::Interval(a.clock, period, runtime::MissedTick::Burst, a.clock.now() + period);
      }
      // A new session brings a new inbox.
      const void* current_inbox = a.conn().inbox ? a.conn().inbox->state().get() : nullptr;
      if (current_inbox != inbox_of) {
        inbox.reset();
        if (a.conn().inbox) inbox.emplace(*a.conn().inbox);
        inbox_of = current_inbox;
      }
      arms[inbox_source] = either(inbox, no_inbox);

      std::size_t index = runtime::select_none;
      for (;;) {
        index = co_await runtime::select(std::span<runtime::Arm* const>(arms.data(), arms.size()));
        // A queue that reported its end stays out: it can never bring anything again.
        if (index >= sources.size() || !sources[index].ended || !sources[index].ended()) break;
        arms[index]->disable();
      }
      bool stop = false;
      if (index < sources.size()) stop = co_await sources[index].handle();
      if (stop) break;
    }
  }

  co_await run_shutdown(a);
  if (a.restart_for_update) {
    LOG_INFO(kTarget, "committing staged update");
    // On success the process image is replaced and nothing returns.
    auto apply = [root = ctx.root, exec = deps.exec_installed]() -> Result<void, CoreError> {
      if (auto r = platform::update::promote_staged_binary(root); !r) return fail(std::move(r).error());
      return fail(exec ? exec(root) : platform::service::exec_installed_program(root));
    };
    try {
      co_return co_await runtime::spawn_blocking(std::move(apply));
    } catch (const std::exception& e) {
      co_return fail(CoreError::other(e.what()));
    }
  }
  co_return Result<void, CoreError>{};
}

}  // namespace vurn_core::daemon
