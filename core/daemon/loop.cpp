#include "core/daemon/loop.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/connection.hpp"
#include "core/daemon/engine_events.hpp"
#include "core/daemon/startup.hpp"
#include "core/daemon/telemetry_round.hpp"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "core/daemon/update_outcome.hpp"
#include "core/engines/engine_event.hpp"
#include "core/foundation/log.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/platform/session_end.hpp"
#include "core/reporting/telemetry_publish.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/signal.hpp"
#include "core/telemetry/log_forward.hpp"
#include "core/transport/publish.hpp"

namespace vurn_core::daemon {

using runtime::Task;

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

// A timer round's outbox without its asks for the status, which `status_due` keeps for the loop
// to build once nothing else is ready: the upkeep and the telemetry round, due together every 5 s,
// then build one snapshot between them, with what both changed.
Outbox status_deferred(Outbox out, bool& status_due) {
  for (auto& step : out.steps) {
    auto* batch = std::get_if<lifecycle::Outbox>(&step);
    if (batch == nullptr || !batch->status) continue;
    batch->status = false;
    status_due = true;
  }
  return out;
}

// One telemetry round over the agent's records, its outbox carried out.
Task<void> on_telemetry_tick(Agent& a, bool& status_due) {
  Outbox out;
  co_await run_telemetry_round(
      a.env, TelemetryRecords{a.device, a.desired, a.models, a.watches, a.serving, a.apps, a.catalogue, a.inputs},
      a.conn().transport, out);
  co_await send_outbox(a, status_deferred(std::move(out), status_due));
}

// The upkeep round, its handlers' outboxes carried out in turn, with the router watchdog between
// the connected apps and the rest.
Task<void> run_upkeep(Agent& a, bool& status_due) {
  const auto env = upkeep_env(a);
  {
    Outbox out;
    co_await run_app_changes_upkeep(env, upkeep_records(a), out);
    co_await send_outbox(a, status_deferred(std::move(out), status_due));
  }
  {
    Outbox out;
    co_await disconnect_ended_apps(env, upkeep_records(a), out);
    co_await send_outbox(a, status_deferred(std::move(out), status_due));
  }
  // Then the router watchdog.
  if (co_await connection::watch_control_connection(a.conn())) {
    a.requeue_analytics();
    bool unknown = co_await connection::check_device_known(a.conn(), a.device, a.ctx.headless);
    co_await a.note_device_known(unknown);
    status_due = true;
  }
  Outbox out;
  co_await run_upkeep_round(env, upkeep_records(a), a.conn().has_session(), out);
  co_await send_outbox(a, status_deferred(std::move(out), status_due));
}

// A tick of the reconnect timer (every 30 s): the analytics waiting in the request path and the
// app-change records move into the queue, and without a session those sent on the last one go
// back; then it reconnects only while there is no Brennix session, the device is onboarded and
// Brennix still knows it; while it does not, each tick only asks again.
Task<void> reconnect_if_due(Agent& a) {
  a.queue_waiting_analytics();
  if (!a.conn().has_session()) a.requeue_analytics();
  if (a.conn().has_session() || !a.device.session || a.device.unknown) {
    if (!a.conn().has_session() && a.device.session && a.device.unknown) {
      // While Brennix does not know the device, each tick only asks again.
      bool unknown = co_await connection::check_device_known(a.conn(), a.device, a.ctx.headless);
      if (!unknown) {
        a.device.unknown = false;
        co_await a.refresh_routing_policy(true);
        co_await connection::replace_control_connection(a.conn(), a.device.session, a.desired, a.models,
                                                        a.reconcile_tx());
        a.publish_status();
      }
    }
    co_return;
  }
  co_await connection::replace_control_connection(a.conn(), a.device.session, a.desired, a.models,
                                                  a.reconcile_tx());
  bool unknown = co_await connection::check_device_known(a.conn(), a.device, a.ctx.headless);
  co_await a.note_device_known(unknown);
  a.publish_status();
}

// The loop's sources with their arms. The sources and their arms are made once and selected on
// again and again; only the inbox comes and goes with the session, so its arm follows the
// connection's receiver.
class MainLoop {
 public:
  MainLoop(Agent& a, LoopResources& res);
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Until a handler asks for the shutdown.
  Task<void> run();

 private:
  // The sources' places in the list, in priority order.
  enum Slot : std::size_t {
    kSigInt,
    kSigTerm,
    kSigHup,
    kSessionEnd,
    kInbox,
    kJobs,
    kRequests,
    kUpdateCheck,
    kUpkeep,
    kEngineEvents,
    kClassifier,
    kRequestStats,
    kStatsBatch,
    kBatchReports,
    kTelemetry,
    kLogs,
    kRetry,
    kWatch,  // never ready: the test's look at the wait, when it has one
    kSources
  };
  using Sources = std::array<LoopSource, kSources>;

  template <class Held>
  static runtime::Arm* either(Held& held, runtime::Arm& otherwise) {
    return held ? static_cast<runtime::Arm*>(&*held) : &otherwise;
  }
  // The list in priority order.
  Sources sources();
  std::function<Task<bool>()> shutdown_on(const char* why);
  Task<bool> on_inbox();
  Task<bool> on_job();
  Task<bool> on_request();
  Task<bool> on_engine_event();
  Task<bool> on_classifier_detection();
  Task<void> take_request_stats(std::optional<reporting::metrics::FinishedRequestStats> first);
  // Before each wait: the telemetry period follows the desired state, the inbox arm the session.
  void follow_telemetry_period();
  void follow_inbox();
  // The next source ready; a queue that reported its end stays out, as it can never bring
  // anything again. A status a round asked for is built first when none is ready.
  Task<std::size_t> next_ready();
  Task<bool> run_round(Task<void> (*round)(Agent&, bool&));

  Agent& a;
  NeverArm no_sig_int, no_sig_term, no_sig_hup, no_logs, no_watch;
  std::optional<runtime::SignalArm> sig_int, sig_term, sig_hup;
  runtime::RecvArm<platform::session_end::SessionEnding> session_end;
  NeverArm no_inbox;
  std::optional<runtime::RecvArm<transport::Sample>> inbox;
  const void* inbox_of = nullptr;  // the channel the inbox arm takes from
  runtime::RecvArm<JobEvent> jobs;
  runtime::RecvArm<AgentRequest> requests;
  runtime::TickArm update_check;
  runtime::TickArm upkeep;
  runtime::RecvArm<engines::EngineEvent> engine_events;
  runtime::RecvArm<ClassifierDetection> classifier;
  runtime::RecvArm<reporting::metrics::FinishedRequestStats> request_stats;
  // While requests keep finishing, the next batch is due here (disabled: taken as they come).
  runtime::SleepArm stats_batch;
  // The records of a batch, taken from the queue together; its storage and the queue's alternate
  // while requests keep finishing, and go once a batch finds none.
  runtime::MessageBatch<reporting::metrics::FinishedRequestStats> stats_taken;
  runtime::TickArm telemetry;
  runtime::RecvArm<telemetry::analytics::BatchReport> batch_reports;
  std::optional<runtime::RecvArm<telemetry::log_forward::ForwardedLog>> logs;
  runtime::TickArm retry;
  Sources sources_;
  std::array<runtime::Arm*, kSources> arms_{};
  bool status_due_ = false;  // a round asked for the status; built before the loop waits
};

MainLoop::MainLoop(Agent& agent, LoopResources& res)
    : a(agent),
      session_end(res.session_end_rx),
      jobs(agent.started.job_events_rx),
      requests(agent.ctx.request_rx),
      update_check(agent.update_check_tick),
      upkeep(agent.upkeep_tick),
      engine_events(agent.started.engine_events_rx),
      classifier(agent.started.classifier_rx),
      request_stats(agent.started.request_stats_rx),
      stats_batch(agent.clock, runtime::Instant::max()),
      telemetry(agent.telemetry_tick),
      batch_reports(agent.conn().publisher.batch_reports()),
      retry(agent.conn().retry_timer),
      sources_(sources()) {
  if (res.sigint) sig_int.emplace(*res.sigint);
  if (res.sigterm) sig_term.emplace(*res.sigterm);
  if (res.sighup) sig_hup.emplace(*res.sighup);
  stats_batch.disable();
  if (res.log_record_rx) logs.emplace(*res.log_record_rx);
  // The arms that exist only now take their places in the list.
  sources_[kSigInt].arm = either(sig_int, no_sig_int);
  sources_[kSigTerm].arm = either(sig_term, no_sig_term);
  sources_[kSigHup].arm = either(sig_hup, no_sig_hup);
  sources_[kLogs].arm = either(logs, no_logs);
  if (a.deps.loop_watch != nullptr) sources_[kWatch].arm = a.deps.loop_watch;
  for (std::size_t i = 0; i < sources_.size(); ++i) arms_[i] = sources_[i].arm;
}

std::function<Task<bool>()> MainLoop::shutdown_on(const char* why) {
  return [this, why]() -> Task<bool> {
    LOG_INFO(kTarget, why);
    a.put_apps_back = true;
    co_return true;
  };
}

MainLoop::Sources MainLoop::sources() {
  auto runs = [this](Task<void> (*step)(Agent&)) {
    return [this, step]() -> Task<bool> {
      co_await step(a);
      co_return false;
    };
  };
  Sources s{};
  s[kSigInt] = {&no_sig_int, {}, shutdown_on("interrupt received; shutting down")};
  s[kSigTerm] = {&no_sig_term, {}, shutdown_on("terminate received; shutting down")};
  s[kSigHup] = {&no_sig_hup, {}, shutdown_on("hangup received; shutting down")};
  s[kSessionEnd] = {&session_end, [this] { return !session_end.value; },
                    shutdown_on("the OS session is ending; shutting down")};
  s[kInbox] = {&no_inbox, {}, [this] { return on_inbox(); }};
  s[kJobs] = {&jobs, [this] { return !jobs.value; }, [this] { return on_job(); }};
  s[kRequests] = {&requests, [this] { return !requests.value; }, [this] { return on_request(); }};
  s[kUpdateCheck] = {&update_check, {}, [this]() -> Task<bool> {
                       if (a.device.session) spawn_update_check(a, false);
                       co_return false;
                     }};
  s[kUpkeep] = {&upkeep, {}, [this] { return run_round(&run_upkeep); }};
  s[kEngineEvents] = {&engine_events, [this] { return !engine_events.value; },
                      [this] { return on_engine_event(); }};
  s[kClassifier] = {&classifier, [this] { return !classifier.value; },
                    [this] { return on_classifier_detection(); }};
  s[kRequestStats] = {&request_stats, [this] { return !request_stats.value; },
                      [this]() -> Task<bool> {
                        co_await take_request_stats(std::move(request_stats.value));
                        co_return false;
                      }};
  s[kStatsBatch] = {&stats_batch, {}, [this]() -> Task<bool> {
                      co_await take_request_stats(std::nullopt);
                      co_return false;
                    }};
  // Before the telemetry round: what became of the last round's batches decides the next.
  s[kBatchReports] = {&batch_reports, [this] { return !batch_reports.value; },
                      [this]() -> Task<bool> {
                        apply_batch_report(a, *batch_reports.value);
                        co_return false;
                      }};
  s[kTelemetry] = {&telemetry, {}, [this]() -> Task<bool> {
                     // The round counts every request finished before it, those of a batch under way too.
                     co_await take_request_stats(std::nullopt);
                     co_return co_await run_round(&on_telemetry_tick);
                   }};
  s[kLogs] = {&no_logs, [this] { return logs && !logs->value; },
              [this]() -> Task<bool> {
                co_await on_log_record(a, std::move(*logs->value));
                co_return false;
              }};
  s[kRetry] = {&retry, {}, runs(&reconnect_if_due)};
  s[kWatch] = {&no_watch, {}, []() -> Task<bool> { co_return false; }};
  return s;
}

Task<bool> MainLoop::on_inbox() {
  if (inbox->value) {
    Outbox out;
    co_await handle_inbox_sample(a.env, a.command_records(), out, std::move(*inbox->value));
    co_await send_outbox(a, std::move(out));
  } else {
    co_await on_inbox_end(a);
  }
  co_return false;
}

Task<bool> MainLoop::on_job() {
  JobEvent event = std::move(*jobs.value);
  if (auto* staged = std::get_if<JobEvent::UpdateStaged>(&event.value)) {
    UpdateOutcome outcome = staging_outcome(*staged);
    Outbox out;
    if (handle_update_staged(a.env, a.device, out, std::move(*staged))) a.restart_for_update = true;
    co_await send_outbox(a, std::move(out));
    answer_update_waiters(a.commands, outcome);  // once the status shows what happened
    co_return a.restart_for_update;
  }
  lifecycle::Outbox out;
  co_await lifecycle::run_deploy_step(a.deploy_context(), a.models, a.desired, out, std::move(event));
  co_await send_outbox(a, std::move(out));
  co_return false;
}

Task<bool> MainLoop::on_request() {
  Outbox out;
  const bool shutdown = co_await handle_request(a.env, a.request_records(), out, std::move(*requests.value));
  co_await send_outbox(a, std::move(out));
  if (shutdown) a.put_apps_back = true;
  co_return shutdown;
}

Task<bool> MainLoop::on_engine_event() {
  lifecycle::Outbox out;
  handle_engine_event(a.models, a.desired, a.conn().has_session(), a.clock.now(), a.clock.wall_now(), out,
                      std::move(*engine_events.value));
  co_await send_outbox(a, std::move(out));
  co_return false;
}

Task<bool> MainLoop::on_classifier_detection() {
  lifecycle::Outbox out;
  reporting::telemetry_publish::handle_classifier_detection(a.desired, a.device.session, a.conn().has_session(),
                                                            a.clock.wall_now(), out, *classifier.value);
  co_await send_outbox(a, std::move(out));
  co_return false;
}

// Every finished request queued by now (after `first`, taken already) in the order they finished.
// After one, the next ones are taken in a batch; once a batch's time finds none, the next one
// wakes the loop again at once.
Task<void> MainLoop::take_request_stats(std::optional<reporting::metrics::FinishedRequestStats> first) {
  auto& rx = a.started.request_stats_rx;
  lifecycle::Outbox out;
  const bool connected = a.conn().has_session();
  const runtime::Instant now = a.clock.now();
  auto handle = [&](reporting::metrics::FinishedRequestStats&& stats) {
    reporting::telemetry_publish::handle_request_stats(a.inputs.metrics, a.desired, a.device.session, connected,
                                                       now, out, std::move(stats));
  };
  // Those queued by now in one step, after the one taken already.
  rx.take_all(stats_taken);
  const bool any = first.has_value() || !stats_taken.empty();
  if (first) handle(std::move(*first));
  while (!stats_taken.empty()) {
    handle(std::move(stats_taken.front()));
    stats_taken.pop_front_keeping_storage();
  }
  if (any) {
    rx.wake_when_queued(kRequestStatsQueue / 2);
    stats_batch.reset(now + kRequestStatsBatch);
    stats_batch.enable();
  } else {
    // A request that finishes from here on finds the loop asleep and wakes it; one queued in
    // between is taken by the loop's next look at the queue.
    rx.wake_when_queued(1);
    stats_batch.disable();
    stats_taken.release_storage();
    rx.release_storage();
  }
  co_await send_outbox(a, std::move(out));
}

void MainLoop::follow_telemetry_period() {
  // A new period starts one period from now.
  const auto period = telemetry_period(a.desired);
  if (period != a.telemetry_period) {
    a.telemetry_period = period;
    a.telemetry_tick = runtime::Interval(a.clock, period, runtime::MissedTick::Burst, a.clock.now() + period);
  }
}

void MainLoop::follow_inbox() {
  // A new session brings a new inbox.
  const void* current_inbox = a.conn().inbox ? a.conn().inbox->state().get() : nullptr;
  if (current_inbox != inbox_of) {
    inbox.reset();
    if (a.conn().inbox) inbox.emplace(*a.conn().inbox);
    inbox_of = current_inbox;
  }
  arms_[kInbox] = either(inbox, no_inbox);
}

Task<bool> MainLoop::run_round(Task<void> (*round)(Agent&, bool&)) {
  co_await round(a, status_due_);
  co_return false;
}

Task<std::size_t> MainLoop::next_ready() {
  const std::span<runtime::Arm* const> arms(arms_.data(), arms_.size());
  for (;;) {
    std::size_t index = runtime::select_none;
    if (status_due_) {
      index = runtime::poll_ready(arms);
      if (index == runtime::select_none) {
        status_due_ = false;
        a.publish_status();
      }
    }
    if (index == runtime::select_none) index = co_await runtime::select(arms);
    if (index >= sources_.size() || !sources_[index].ended || !sources_[index].ended()) co_return index;
    arms_[index]->disable();
  }
}

Task<void> MainLoop::run() {
  for (;;) {
    co_await a.follow_state();
    follow_telemetry_period();
    follow_inbox();
    const std::size_t index = co_await next_ready();
    if (index >= sources_.size()) continue;
    const bool stop = co_await sources_[index].handle();
    if (stop) co_return;
  }
}

}  // namespace

Task<void> run_main_loop(Agent& agent, LoopResources& resources) {
  MainLoop loop(agent, resources);
  co_await loop.run();
}

}  // namespace vurn_core::daemon
