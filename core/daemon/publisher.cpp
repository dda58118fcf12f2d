#include "core/daemon/publisher.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::daemon {

namespace {

constexpr const char* kTarget = "vurn_core::daemon";
constexpr const char* kMetricsTarget = "vurn_core::daemon::metrics";
constexpr const char* kAnalyticsTarget = "vurn_core::daemon::analytics";
namespace ta = telemetry::analytics;

}  // namespace

struct Publisher::State {
  State(runtime::Clock& c, std::size_t capacity) : clock(&c) {
    auto [t, r] = runtime::channel<Publication>(capacity);
    tx = std::move(t);
    rx = std::move(r);
    auto [rt, rr] = runtime::unbounded_channel<ta::BatchReport>();
    reports_tx = std::move(rt);
    reports_rx = std::move(rr);
  }
  runtime::Clock* clock;
  runtime::Sender<Publication> tx;
  runtime::Receiver<Publication> rx;
  // Unbounded: a report never waits, and there are at most a round's batches and its end.
  runtime::UnboundedSender<ta::BatchReport> reports_tx;
  runtime::Receiver<ta::BatchReport> reports_rx;
  // The number of the session now open; the loop's task bumps it when it drops one.
  std::atomic<std::uint64_t> session{0};
  // The analytics batch whose put runs now (0: none): a cancelled put is reported not sent.
  std::atomic<std::uint64_t> putting{0};
  // The task's own: since the last end marker, whether a batch was taken, whether a put failed.
  bool round_taken = false;
  bool round_failed = false;
  boost::asio::any_io_executor ex;
  std::optional<runtime::JoinHandle<void>> task;
};

namespace {

using runtime::Task;

Task<void> put_one(runtime::Clock& clock, Publication p) {
  const auto& t = p.transport;
  if (auto* result = std::get_if<Publication::CommandResult>(&p.message)) {
    (void)co_await transport::publish_command_result(t, result->cid, result->result);
  } else if (auto* status = std::get_if<Publication::ModelStatus>(&p.message)) {
    (void)co_await transport::publish_model_status(t, status->model_id, status->status);
  } else if (auto* progress = std::get_if<Publication::DeployProgress>(&p.message)) {
    (void)co_await transport::publish_deploy_progress(t, progress->pipeline_id, progress->progress);
  } else if (auto* model_result = std::get_if<Publication::ModelResult>(&p.message)) {
    auto put = co_await transport::publish_model_result(t, model_result->key, model_result->result, clock);
    if (!put) LOG_DEBUG(kTarget, "results publish failed", {"error", put.error()});
  } else if (auto* metrics = std::get_if<Publication::Metrics>(&p.message)) {
    auto put = co_await transport::publish_metrics(t, metrics->sample, clock);
    if (!put) LOG_DEBUG(kMetricsTarget, "metrics publish failed", {"error", put.error()});
  } else if (auto* log = std::get_if<Publication::Log>(&p.message)) {
    (void)co_await transport::publish_log(t, log->record);
  } else if (auto* lifecycle = std::get_if<Publication::Lifecycle>(&p.message)) {
    (void)co_await transport::publish_lifecycle(t, lifecycle->message);
  }
}

// An analytics batch, reported back; after a failed put the rest of the round's batches are not
// put.
Task<void> put_batch(Publisher::State& st, const transport::MaybeTransport& t, ta::BatchToSend batch) {
  if (st.round_failed) {
    st.reports_tx.send(ta::BatchNotSent{batch.id});
    co_return;
  }
  st.putting.store(batch.id);
  auto put = co_await transport::publish_analytics(t, batch.events);
  if (put) {
    st.round_taken = true;
    st.reports_tx.send(ta::BatchTaken{batch.id, st.clock->now()});
  } else {
    st.round_failed = true;
    st.reports_tx.send(ta::BatchNotSent{batch.id});
    LOG_DEBUG(kAnalyticsTarget, "analytics not sent; kept for later", {"error", put.error()});
  }
  st.putting.store(0);
}

// The publisher's task: one message at a time, in queue order.
Task<void> run_publisher(std::shared_ptr<Publisher::State> st) {
  for (;;) {
    auto next = co_await st->rx.recv();
    if (!next) co_return;
    if (auto* flush = std::get_if<Publication::Flush>(&next->message)) {
      flush->done.send(true);
      continue;
    }
    if (std::holds_alternative<Publication::AnalyticsEnd>(next->message)) {
      st->reports_tx.send(ta::BatchesEnd{st->round_taken});
      st->round_taken = false;
      st->round_failed = false;
      continue;
    }
    auto* batch = std::get_if<Publication::Analytics>(&next->message);
    if (next->session != st->session.load()) {  // its session is gone
      if (batch) st->reports_tx.send(ta::BatchNotSent{batch->batch.id});
      continue;
    }
    if (batch) {
      co_await put_batch(*st, next->transport, std::move(batch->batch));
      continue;
    }
    co_await put_one(*st->clock, std::move(*next));
  }
}

// Queues a flush marker (waiting for room) and waits for its answer.
Task<void> queue_flush(runtime::Sender<Publication> tx, std::uint64_t session) {
  auto [done, answered] = runtime::oneshot<bool>();
  Publication marker{std::nullopt, session, Publication::Flush{std::move(done)}};
  if (!co_await tx.send(std::move(marker))) co_return;
  (void)co_await answered.recv();
}

}  // namespace

Publisher::Publisher(runtime::Clock& clock, std::size_t capacity)
    : st_(std::make_shared<State>(clock, capacity)) {}

void Publisher::start(const boost::asio::any_io_executor& ex) {
  if (st_->task) return;
  st_->ex = ex;
  st_->task = runtime::spawn(ex, run_publisher(st_));
}

bool Publisher::publish(const transport::MaybeTransport& transport, Publication::Message message) {
  if (!transport) return false;
  Publication p{transport, st_->session.load(), std::move(message)};
  if (st_->tx.try_send(std::move(p)) != runtime::TrySend::Sent) {
    LOG_DEBUG(kTarget, "publish dropped: the queue is full");
    return false;
  }
  return true;
}

boost::asio::awaitable<bool> Publisher::flush(runtime::Duration limit) {
  if (!st_->task) co_return st_->rx.size() == 0;
  auto flushed = queue_flush(st_->tx, st_->session.load());
  bool done = co_await runtime::timeout(*st_->clock, limit, std::move(flushed));
  co_return done;
}

boost::asio::awaitable<void> Publisher::session_dropped() {
  st_->session.fetch_add(1);
  if (!st_->task) co_return;
  st_->task->abort();
  (void)co_await st_->task->join();
  if (const auto cancelled = st_->putting.exchange(0); cancelled != 0) {
    st_->reports_tx.send(ta::BatchNotSent{cancelled});
  }
  st_->task = runtime::spawn(st_->ex, run_publisher(st_));
}

boost::asio::awaitable<void> Publisher::stop() {
  if (!st_->task) co_return;
  st_->task->abort();
  (void)co_await st_->task->join();
  st_->task.reset();
}

std::size_t Publisher::queued() const { return st_->rx.size(); }

runtime::Receiver<ta::BatchReport>& Publisher::batch_reports() { return st_->reports_rx; }

}  // namespace vurn_core::daemon
