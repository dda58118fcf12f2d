#include "vurn_core/daemon/engine_worker.hpp"

#include <memory>
#include <utility>

#include "vurn_core/daemon/engine_set.hpp"
#include "vurn_core/daemon/reconciler.hpp"
#include "vurn_core/http/client.hpp"
#include "vurn_core/platform/update.hpp"
#include "vurn_core/runtime/runtime.hpp"

namespace vurn_core::daemon {

namespace rec = reconciler;
using engine_task::ReconcileItem;
using runtime::Task;
using ER = engine_task::ReconcileRequest;

namespace {

engine_task::SharedDesired share(DesiredState d) { return std::make_shared<const DesiredState>(std::move(d)); }

Task<void> answer_stop(runtime::OneshotReceiver<std::monostate> done, std::shared_ptr<runtime::OneshotSender<bool>> reply) {
  auto got = co_await done.recv();
  (void)got;
  if (reply) reply->send(true);
}

// The permit goes back once the staging report is on the job event queue (or the queue is gone).
Task<void> stage(ReconcileRequest::Update up, std::optional<runtime::Permit> permit, JobEventSender jobs) {
  JobEvent::UpdateStaged staged;
  staged.cid = up.cid;
  if (up.client) {
    auto r = co_await platform::update::stage_update(*up.client, up.headless);
    if (!r) staged.result = JobEvent::UpdateStaged::Failed{r.error()};
    else if (*r) staged.result = JobEvent::UpdateStaged::Staged{**r};
    else staged.result = JobEvent::UpdateStaged::NothingNewer{};
  } else {
    staged.result = JobEvent::UpdateStaged::Failed{std::string(platform::update::kUpdatesUnavailable)};
  }
  co_await jobs.send(JobEvent{std::move(staged)});
  permit.reset();
}

// The agent's requests in the reconciler's kinds, each with its permit.
Task<void> hand_over(runtime::Receiver<ReconcileRequest> rx, runtime::UnboundedSender<ReconcileItem> to,
                     JobEventSender jobs) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    ReconcileRequest r = std::move(*next);
    std::optional<ER> out;
    if (auto* c = std::get_if<ReconcileRequest::Reconcile>(&r.value)) {
      out = ER{ER::Apply{share(std::move(c->desired)), ApplyContext{c->output, c->cid, c->start_pipeline}, c->pipeline_kind}};
    } else if (auto* u = std::get_if<ReconcileRequest::Uninstall>(&r.value)) {
      out = ER{ER::ApplyAndReport{share(std::move(u->desired)), ReportContext{u->output, u->pipeline_id, u->model_file, u->cid},
                                  u->pipeline_kind}};
    } else if (auto* b = std::get_if<ReconcileRequest::BringInLine>(&r.value)) {
      out = ER{ER::Refresh{share(std::move(b->desired))}};
    } else if (auto* e = std::get_if<ReconcileRequest::RestartEngine>(&r.value)) {
      out = ER{ER::Restart{share(std::move(e->desired)), e->engine}};
    } else if (auto* k = std::get_if<ReconcileRequest::KindNudge>(&r.value)) {
      out = ER{ER::FetchEngine{k->kind}};
    } else if (auto* l = std::get_if<ReconcileRequest::LoadAhead>(&r.value)) {
      out = ER{ER::LoadAhead{l->alias}};
    } else if (auto* up = std::get_if<ReconcileRequest::Update>(&r.value)) {
      runtime::spawn_detached(ex, stage(std::move(*up), std::move(r.permit), jobs));
    } else if (auto* s = std::get_if<ReconcileRequest::StopAll>(&r.value)) {
      auto [done_tx, done_rx] = runtime::oneshot<std::monostate>();
      if (!to.send(ReconcileItem{ER{ER::Shutdown{std::move(done_tx)}}, std::nullopt})) {
        if (s->reply) s->reply->send(true);
        continue;
      }
      runtime::spawn_detached(ex, answer_stop(std::move(done_rx), std::move(s->reply)));
    }
    if (out) (void)to.send(ReconcileItem{std::move(*out), std::move(r.permit)});
  }
}

// The reconciler's reports as job events; every engine event goes on to the main loop too.
Task<void> hand_back(runtime::Receiver<EngineEvent> events, runtime::Sender<EngineEvent> engine_tx, JobEventSender jobs) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) co_return;
    EngineEvent e = std::move(*next);
    if (auto* f = std::get_if<EngineEvent::ApplyFinished>(&e.kind)) {
      std::string output = f->context.label.value_or("");
      co_await jobs.send(JobEvent{JobEvent::WorkFinished{std::move(output), f->context.first_target, f->failure,
                                                         f->context.second_target}});
      continue;
    }
    if (auto* r = std::get_if<EngineEvent::ApplyAndReportFinished>(&e.kind)) {
      co_await jobs.send(JobEvent{JobEvent::ModelReleased{r->context.pipeline_id, r->context.model_file,
                                                          r->context.output, r->context.command_id, r->failure,
                                                          std::nullopt}});
      continue;
    }
    if (auto* h = std::get_if<EngineEvent::HealthReport>(&e.kind)) {
      co_await jobs.send(JobEvent{JobEvent::EnginesChanged{h->engines}});
    }
    co_await engine_tx.send(std::move(e));
  }
}

}  // namespace

EngineWorker start_engine_reconciler(const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                                     runtime::Clock& clock, runtime::Sender<EngineEvent> engine_events_tx,
                                     engine_set::EngineSetOptions options) {
  rec::ReconcilerConfig config;
  config.root = root;
  config.executor = ex;
  config.clock = &clock;
  config.client = std::make_shared<http::Client>(ex, http::ClientOptions{});
  runtime::Receiver<ReconcileItem> rx;
  rec::ReconcilerHandle handle = rec::reconciler_queues(config, rx);
  // The sidecars' log writers read the free space that the agent last measured.
  auto free_space = []() -> std::optional<std::uint64_t> {
    const std::uint64_t bytes = process_free_disk_bytes();
    if (bytes == ~std::uint64_t{0}) return std::nullopt;
    return bytes;
  };
  options.llm.free_space = free_space;
  options.stt.free_space = free_space;
  config.engines = engine_set::make_engine_set(*config.events, std::move(options));
  runtime::spawn_detached(ex, rec::run_reconciler(std::move(config), std::move(rx)));

  auto [agent_tx, agent_rx] = reconcile_queue();
  auto [jtx, jrx] = runtime::channel<JobEvent>(kEventQueueCapacity);
  runtime::spawn_detached(ex, hand_over(std::move(agent_rx), std::move(handle.requests), jtx));
  runtime::spawn_detached(ex, hand_back(std::move(handle.event_rx), std::move(engine_events_tx), jtx));
  return EngineWorker{std::move(agent_tx), std::move(jrx), std::move(jtx)};
}

}  // namespace vurn_core::daemon
