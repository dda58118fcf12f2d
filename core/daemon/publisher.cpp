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

}  // namespace

struct Publisher::State {
  State(runtime::Clock& c, std::size_t capacity) : clock(&c) {
    auto [t, r] = runtime::channel<Publication>(capacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  runtime::Clock* clock;
  runtime::Sender<Publication> tx;
  runtime::Receiver<Publication> rx;
  // The number of the session now open; the loop's task bumps it when it drops one.
  std::atomic<std::uint64_t> session{0};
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

// The publisher's task: one message at a time, in queue order.
Task<void> run_publisher(std::shared_ptr<Publisher::State> st) {
  for (;;) {
    auto next = co_await st->rx.recv();
    if (!next) co_return;
    if (auto* flush = std::get_if<Publication::Flush>(&next->message)) {
      flush->done.send(true);
      continue;
    }
    if (next->session != st->session.load()) continue;  // its session is gone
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

void Publisher::publish(const transport::MaybeTransport& transport, Publication::Message message) {
  if (!transport) return;
  Publication p{transport, st_->session.load(), std::move(message)};
  if (st_->tx.try_send(std::move(p)) != runtime::TrySend::Sent) {
    LOG_DEBUG(kTarget, "publish dropped: the queue is full");
  }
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
  st_->task = runtime::spawn(st_->ex, run_publisher(st_));
}

boost::asio::awaitable<void> Publisher::stop() {
  if (!st_->task) co_return;
  st_->task->abort();
  (void)co_await st_->task->join();
  st_->task.reset();
}

std::size_t Publisher::queued() const { return st_->rx.size(); }

}  // namespace vurn_core::daemon
