#include "core/lifecycle/reconciler.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <variant>

#include "core/platform/update.hpp"
#include "core/runtime/watch.hpp"

namespace vurn_core::lifecycle::reconciler {

namespace {

namespace et = engine_task;
using et::SharedDesired;

struct EngineHandle {
  std::vector<std::string> served_kinds;
  std::string name;
  std::shared_ptr<et::EngineShared> shared;
  runtime::WatchReceiver<et::EngineOutcome> outcome;
  runtime::JoinHandle<void> task;

  bool serves(std::string_view kind) const {
    return std::find(served_kinds.begin(), served_kinds.end(), kind) != served_kinds.end();
  }
};

struct Registry {
  std::vector<EngineHandle> handles;
  runtime::WatchSender<bool> stop;
  std::shared_ptr<et::HealthBoard> health;
  std::uint64_t generation = 0;
};

// --- operations on the handles (each lock held for field access only) ----------------------------

std::uint64_t apply_to_engines(Registry& reg, const SharedDesired& desired) {
  const std::uint64_t g = ++reg.generation;
  for (auto& h : reg.handles) {
    h.shared->update([&](et::PendingWork& w) {
      w.generation = g;
      w.apply = desired;
    });
  }
  return g;
}

void broadcast_desired_to_engines(Registry& reg, const SharedDesired& desired) {
  for (auto& h : reg.handles) h.shared->update([&](et::PendingWork& w) { w.refresh = desired; });
}

void send_to_engine(Registry& reg, std::string_view name, const SharedDesired& desired) {
  for (auto& h : reg.handles) {
    if (h.name != name) continue;
    h.shared->update([&](et::PendingWork& w) {
      w.restart = true;
      w.refresh = desired;
    });
  }
}

void fetch_for_kind(Registry& reg, std::string_view kind) {
  for (auto& h : reg.handles) {
    if (h.serves(kind)) h.shared->update([](et::PendingWork& w) { w.fetch = true; });
  }
}

void load_ahead_on_engines(Registry& reg, const std::string& name) {
  for (auto& h : reg.handles) {
    h.shared->update([&](et::PendingWork& w) {
      if (std::find(w.load_ahead.begin(), w.load_ahead.end(), name) == w.load_ahead.end()) w.load_ahead.push_back(name);
    });
  }
}

// --- waiters -------------------------------------------------------------------------------------

struct Target {
  std::string name;
  runtime::WatchReceiver<et::EngineOutcome> outcome;
};

// The engine serving `kind` (the first one), or every engine when no kind is given or none serves it.
std::vector<Target> targets_for(const Registry& reg, const std::optional<std::string>& kind) {
  std::vector<Target> out;
  if (kind) {
    for (const auto& h : reg.handles) {
      if (h.serves(*kind)) {
        out.push_back(Target{h.name, h.outcome});
        return out;
      }
    }
  }
  for (const auto& h : reg.handles) out.push_back(Target{h.name, h.outcome});
  return out;
}

// The (engine, error) pairs of the targets that failed the apply of generation `g` (or a newer
// one they finished first). An engine whose task has ended is skipped.
boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> wait_for_outcomes(std::vector<Target> targets,
                                                                                          std::uint64_t g) {
  std::vector<std::pair<std::string, std::string>> failures;
  for (auto& t : targets) {
    for (;;) {
      const et::EngineOutcome o = t.outcome.borrow_and_update();
      if (o.generation >= g) {
        if (o.error) failures.emplace_back(t.name, *o.error);
        break;
      }
      if (!co_await t.outcome.changed()) break;
    }
  }
  co_return failures;
}

JobEvent engines_changed(const et::HealthBoard& health) { return JobEvent{JobEvent::EnginesChanged{health.snapshot()}}; }

// Waits for the targets, then queues the engines' health and the answer; a reconcile's permit
// goes back once its WorkFinished is queued.
boost::asio::awaitable<void> report_apply(std::vector<Target> targets, std::uint64_t g, ReconcileContext context,
                                          JobEventSender jobs, std::shared_ptr<et::HealthBoard> health,
                                          std::optional<runtime::Permit> permit) {
  auto failures = co_await wait_for_outcomes(std::move(targets), g);
  (void)co_await jobs.send(engines_changed(*health));
  JobEvent finished{JobEvent::WorkFinished{context.output.value_or(""), std::move(context.cid),
                                           summarize_failures(failures), std::move(context.start_pipeline)}};
  (void)co_await jobs.send(std::move(finished));
  permit.reset();
}

// The same for a release, whose permit goes on with ModelReleased: the main loop holds it until
// the model's files are dealt with.
boost::asio::awaitable<void> report_tracked_apply(std::vector<Target> targets, std::uint64_t g, ReportContext context,
                                                  JobEventSender jobs, std::shared_ptr<et::HealthBoard> health,
                                                  std::optional<runtime::Permit> permit) {
  auto failures = co_await wait_for_outcomes(std::move(targets), g);
  (void)co_await jobs.send(engines_changed(*health));
  JobEvent released{JobEvent::ModelReleased{std::move(context.pipeline_id), std::move(context.model_file),
                                            std::move(context.output), std::move(context.command_id),
                                            summarize_failures(failures), std::move(permit)}};
  (void)co_await jobs.send(std::move(released));
}

boost::asio::awaitable<void> relay_engine_health(std::shared_ptr<et::HealthBoard> health, JobEventSender jobs) {
  for (;;) {
    co_await health->changed().notified();
    if (!co_await jobs.send(engines_changed(*health))) co_return;
  }
}

struct BatchMember {
  ReconcileContext context;
  std::optional<std::string> kind;
  std::optional<runtime::Permit> permit;
};

void spawn_apply_waiters(const boost::asio::any_io_executor& ex, const Registry& reg, std::vector<BatchMember> batch,
                         std::uint64_t g, const JobEventSender& jobs) {
  for (auto& m : batch) {
    if (!m.context.output || !m.permit || !*m.permit) continue;  // no report; the permit goes back now
    runtime::spawn_detached(ex, report_apply(targets_for(reg, m.kind), g, std::move(m.context), jobs, reg.health,
                                             std::move(m.permit)));
  }
}

SharedDesired share(DesiredState&& d) { return std::make_shared<const DesiredState>(std::move(d)); }

}  // namespace

std::optional<std::string> summarize_failures(const std::vector<std::pair<std::string, std::string>>& failures) {
  if (failures.empty()) return std::nullopt;
  if (failures.size() == 1) return failures.front().second;
  std::string out;
  for (const auto& [engine, error] : failures) {
    if (!out.empty()) out += "; ";
    out += engine;
    out += ": ";
    out += error;
  }
  return out;
}

boost::asio::awaitable<void> stage_updates(std::filesystem::path root, runtime::Receiver<StagingItem> items,
                                           std::shared_ptr<http::Client> client, JobEventSender jobs,
                                           runtime::Clock& clock) {
  for (;;) {
    auto item = co_await items.recv();
    if (!item) co_return;
    auto& up = item->update;
    JobEvent::UpdateStaged staged;
    staged.cid = up.cid;
    if (up.client && client) {
      platform::update::StagingContext context;
      context.root = root;
      context.sources = std::move(up.sources);
      context.downloads = client;
      context.clock = &clock;
      std::optional<std::string> found;
      context.found = &found;
      auto r = co_await platform::update::stage_update(std::move(context), up.client, up.headless);
      if (!r) {
        staged.result = JobEvent::UpdateStaged::Failed{r.error().text(), std::move(found)};
      } else if (*r) {
        staged.result = JobEvent::UpdateStaged::Staged{**r};
      } else {
        staged.result = JobEvent::UpdateStaged::NothingNewer{};
      }
    } else {
      staged.result = JobEvent::UpdateStaged::Failed{std::string(kUpdatesUnavailable), std::nullopt};
    }
    (void)co_await jobs.send(JobEvent{std::move(staged)});
    // The control client goes with the permit, once the result is handed over.
    item.reset();
  }
}

ReconcilerHandle reconciler_queues(ReconcilerConfig& config, runtime::Receiver<ReconcileItem>& rx) {
  auto [requests, request_rx] = reconcile_queue();
  auto [jobs, job_rx] = runtime::channel<JobEvent>(kEventQueueCapacity);
  config.jobs = jobs;
  rx = std::move(request_rx);
  ReconcilerHandle h;
  h.requests = std::move(requests);
  h.job_events_tx = std::move(jobs);
  h.job_events_rx = std::move(job_rx);
  return h;
}

ReconcilerHandle start_reconciler(ReconcilerConfig config) {
  runtime::Receiver<ReconcileItem> rx;
  ReconcilerHandle h = reconciler_queues(config, rx);
  const auto ex = config.executor;
  h.task = runtime::spawn(ex, run_reconciler(std::move(config), std::move(rx)));
  return h;
}

boost::asio::awaitable<void> run_reconciler(ReconcilerConfig config, runtime::Receiver<ReconcileItem> rx) {
  const auto ex = co_await boost::asio::this_coro::executor;
  JobEventSender jobs = *config.jobs;

  // The engine tasks, in engine-set order.
  Registry reg;
  auto [stop_tx, stop_rx] = runtime::watch(false);
  reg.stop = std::move(stop_tx);
  reg.health = std::make_shared<et::HealthBoard>();
  std::size_t index = 0;
  for (auto& engine : config.engines) {
    EngineHandle h;
    h.name = engine->name();
    for (std::string_view kind : et::kPipelineKinds) {
      if (engine->serves(kind)) h.served_kinds.emplace_back(kind);
    }
    h.shared = std::make_shared<et::EngineShared>();
    auto [outcome_tx, outcome_rx] = runtime::watch(et::EngineOutcome{});
    h.outcome = std::move(outcome_rx);
    et::EngineTaskState st;
    st.engine = std::move(engine);
    st.index = index++;
    st.served_kinds = h.served_kinds;
    st.root = config.root;
    st.client = config.client;
    st.stop = stop_rx;
    st.shared = h.shared;
    st.outcome = std::move(outcome_tx);
    st.health = reg.health;
    st.clock = config.clock;
    h.task = runtime::spawn(ex, config.run_engine_task(std::move(st)));
    reg.handles.push_back(std::move(h));
  }
  config.engines.clear();
  auto relay = runtime::spawn(ex, relay_engine_health(reg.health, jobs));
  std::optional<runtime::UnboundedSender<StagingItem>> staging_tx;
  std::optional<runtime::JoinHandle<void>> staging;
  {
    auto [tx, staging_rx] = runtime::unbounded_channel<StagingItem>();
    staging_tx = std::move(tx);
    if (config.staging) {
      staging = runtime::spawn(ex, config.staging(config.root, std::move(staging_rx), config.client, jobs, *config.clock));
    }
  }

  // The request loop.
  std::optional<ReconcileItem> held_back;
  std::optional<runtime::OneshotSender<std::monostate>> reply;
  for (;;) {
    std::optional<ReconcileItem> item;
    if (held_back) {
      item = std::move(held_back);
      held_back.reset();
    } else {
      item = co_await rx.recv();
    }
    if (!item) break;  // every sender is gone
    auto& request = item->request.value;

    if (auto* apply = std::get_if<ReconcileRequest::Reconcile>(&request)) {
      std::vector<BatchMember> batch;
      batch.push_back(BatchMember{std::move(apply->context), std::move(apply->kind), std::move(item->permit)});
      DesiredState kept = std::move(apply->desired);
      while (auto next = rx.try_recv()) {
        if (auto* more = std::get_if<ReconcileRequest::Reconcile>(&next->request.value)) {
          batch.push_back(BatchMember{std::move(more->context), std::move(more->kind), std::move(next->permit)});
          kept = std::move(more->desired);
          continue;
        }
        if (std::holds_alternative<ReconcileRequest::BringInLine>(next->request.value)) continue;  // dropped
        held_back = std::move(next);
        break;
      }
      const std::uint64_t g = apply_to_engines(reg, share(std::move(kept)));
      spawn_apply_waiters(ex, reg, std::move(batch), g, jobs);
    } else if (auto* tracked = std::get_if<ReconcileRequest::Uninstall>(&request)) {
      const std::uint64_t g = apply_to_engines(reg, share(std::move(tracked->desired)));
      runtime::spawn_detached(ex, report_tracked_apply(targets_for(reg, tracked->kind), g, std::move(tracked->context),
                                                       jobs, reg.health, std::move(item->permit)));
    } else if (auto* refresh = std::get_if<ReconcileRequest::BringInLine>(&request)) {
      DesiredState kept = std::move(refresh->desired);
      while (auto next = rx.try_recv()) {
        if (auto* more = std::get_if<ReconcileRequest::BringInLine>(&next->request.value)) {
          kept = std::move(more->desired);
          continue;
        }
        held_back = std::move(next);
        break;
      }
      broadcast_desired_to_engines(reg, share(std::move(kept)));
    } else if (auto* restart = std::get_if<ReconcileRequest::RestartEngine>(&request)) {
      send_to_engine(reg, restart->engine, share(std::move(restart->desired)));
    } else if (auto* fetch = std::get_if<ReconcileRequest::PipelineKindNudge>(&request)) {
      fetch_for_kind(reg, fetch->kind);
    } else if (auto* ahead = std::get_if<ReconcileRequest::LoadAhead>(&request)) {
      load_ahead_on_engines(reg, ahead->name);
    } else if (auto* stage = std::get_if<ReconcileRequest::StageUpdate>(&request)) {
      // A closed staging queue drops the update and with it the permit.
      (void)staging_tx->send(StagingItem{std::move(*stage), std::move(item->permit)});
    } else if (auto* shutdown = std::get_if<ReconcileRequest::StopAll>(&request)) {
      reply = std::move(shutdown->reply);
      break;
    }
    // A permit still in the item goes back here.
  }

  // Shutdown: every engine task stops its engine and ends; then the reply.
  reg.stop.send_replace(true);
  for (auto& h : reg.handles) (void)co_await h.task.join();
  reg.handles.clear();
  reg.health.reset();
  relay.abort();
  if (staging) staging->abort();
  if (reply) reply->send(std::monostate{});
  held_back.reset();
  staging_tx.reset();
  rx.close();
}

}  // namespace vurn_core::lifecycle::reconciler
