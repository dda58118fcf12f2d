#include "core/daemon/run_daemon.hpp"
#include "core/daemon/shutdown.hpp"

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

#include "core/connect/apps.hpp"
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


namespace {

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
