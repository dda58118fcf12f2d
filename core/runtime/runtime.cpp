#include "core/runtime/runtime.hpp"

#include "core/runtime/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

namespace vurn_core::runtime {

namespace asio = boost::asio;

namespace {

// The runtime whose worker this thread is, if any: a fact of the thread.
thread_local Runtime* tl_current = nullptr;
thread_local bool tl_worker = false;
// The liveness this thread lists its waits in: its worker's, or its runtime's other threads'.
thread_local const std::shared_ptr<detail::Liveness>* tl_live = nullptr;

// Threads for blocking work, started as jobs need them up to a limit, kept until shutdown.
class BlockingPool {
 public:
  BlockingPool(Runtime* owner, std::size_t max_threads, const std::shared_ptr<detail::Liveness>* live)
      : owner_(owner), max_(max_threads), live_(live) {}
  ~BlockingPool() { shutdown(); }

  void submit(detail::Job job) {
    std::unique_lock lk(mu_);
    if (stopped_) return;  // the job is dropped with the runtime
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() {
    std::deque<detail::Job> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      dropped.swap(queue_);
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    tl_current = owner_;
    tl_live = live_;
    std::unique_lock lk(mu_);
    for (;;) {
      while (queue_.empty() && !stopped_) {
        ++idle_;
        cv_.wait(lk);
        --idle_;
      }
      if (stopped_) return;
      detail::Job job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      job();
      job = detail::Job();
      lk.lock();
    }
  }

  Runtime* owner_;
  std::size_t max_;
  const std::shared_ptr<detail::Liveness>* live_;  // null for the process-wide pool
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<detail::Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

// Blocking work asked for from a thread that is no runtime's worker: one pool for such threads of
// the process, since they have no runtime to own one.
BlockingPool& fallback_pool() {
  static BlockingPool* pool = new BlockingPool(nullptr, 16, nullptr);  // never destroyed
  return *pool;
}

class WorkerContext final : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}  // one thread runs it: no locking between runners
  // Destroys the pending handlers (and the task frames they own) while every context still exists.
  using asio::io_context::shutdown;
};

}  // namespace

std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::optional<std::size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::size_t default_worker_threads(std::optional<std::size_t> parallelism) noexcept {
  return std::min<std::size_t>(parallelism.value_or(4), 4);
}

namespace {

// One liveness per worker, and the last for the runtime's other threads.
std::vector<std::shared_ptr<detail::Liveness>> make_lives(std::size_t workers) {
  std::vector<std::shared_ptr<detail::Liveness>> lives;
  for (std::size_t i = 0; i <= workers; ++i) lives.push_back(std::make_shared<detail::Liveness>());
  return lives;
}

}  // namespace

struct Runtime::Impl {
  Impl(Runtime* self, std::size_t workers, std::size_t max_blocking)
      : lives(make_lives(workers)), pool(self, max_blocking, &lives.back()) {
    for (std::size_t i = 0; i < workers; ++i) {
      auto& ctx = contexts.emplace_back(std::make_unique<WorkerContext>());
      mark_worker(*ctx, executors);
      guards.emplace_back(ctx->get_executor());
      executors.emplace_back(ctx->get_executor());
    }
  }

  const std::vector<std::shared_ptr<detail::Liveness>> lives;
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<asio::any_io_executor> executors;
  mutable std::atomic<std::size_t> next{0};
  BlockingPool pool;
  std::vector<std::thread> workers;
};

Runtime::Runtime(RuntimeOptions options) {
  std::size_t n = options.worker_threads;
  if (n == 0) n = default_worker_threads(available_parallelism());
  const std::size_t max_blocking = options.max_blocking_threads ? options.max_blocking_threads : 64;
  impl_ = std::make_unique<Impl>(this, n, max_blocking);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this, i] {
      tl_current = this;
      tl_worker = true;
      tl_live = &impl_->lives[i];
      auto& io = *impl_->contexts[i];
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "runtime: a handler threw: %s\n", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  for (const auto& live : impl_->lives) {
    std::lock_guard lk(live->mu);
    live->alive = false;
  }
  impl_->guards.clear();
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : impl_->workers) t.join();
  impl_->pool.shutdown();
  // Tasks still suspended in a wait go with the contexts, like those queued on them.
  for (const auto& live : impl_->lives) detail::drop_pending_waits(*live);
  // A task frame queued on one worker may own sockets and timers of another: every context drops
  // its handlers before any context is destroyed.
  for (auto& c : impl_->contexts) c->shutdown();
  impl_->executors.clear();
  impl_->contexts.clear();
}

asio::any_io_executor Runtime::executor() const {
  const auto i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->executors.size();
  return impl_->executors[i];
}

asio::any_io_executor Runtime::worker_executor(std::size_t i) const { return impl_->executors.at(i); }

std::size_t Runtime::worker_threads() const { return impl_->workers.size(); }

Runtime* Runtime::current() noexcept { return tl_current; }

bool Runtime::on_worker_thread() noexcept { return tl_worker; }

void Runtime::post_blocking(detail::Job job) { impl_->pool.submit(std::move(job)); }

std::shared_ptr<detail::Liveness> detail::current_liveness() { return tl_live != nullptr ? *tl_live : nullptr; }

namespace {

// Not inlined into a coroutine: clang may keep a thread-local's address across a suspension.
[[gnu::noinline]] void submit_blocking(detail::Job job) {
  if (tl_current != nullptr) {
    tl_current->post_blocking(std::move(job));
  } else {
    fallback_pool().submit(std::move(job));
  }
}

}  // namespace

asio::awaitable<void> detail::run_blocking(Job job) {
  auto waiter = std::make_shared<Waiter>();
  Job wrapped([job = std::move(job), waiter]() mutable {
    job();
    waiter->wake();
  });
  submit_blocking(std::move(wrapped));
  co_await waiter->wait();
}

struct LatestJob::State : detail::WaitCell {
  std::optional<detail::Job> waiting;  // guarded by mu
  bool running = false;                // a drain is queued or under way
};

namespace {

// On the blocking pool: runs the waiting job, then the one handed in meanwhile, until none waits.
void drain_latest(const std::shared_ptr<LatestJob::State>& s) {
  for (;;) {
    detail::Job job;
    {
      detail::Wakeups wakes;
      std::lock_guard lk(s->mu);
      if (!s->waiting) {
        s->running = false;
        s->wake_locked(wakes);
        return;
      }
      job = std::move(*s->waiting);
      s->waiting.reset();
    }
    job();
  }
}

}  // namespace

LatestJob::LatestJob() : state_(std::make_shared<State>()) {}
LatestJob::~LatestJob() = default;

void LatestJob::submit_job(detail::Job job) {
  {
    std::lock_guard lk(state_->mu);
    state_->waiting = std::move(job);
    if (state_->running) return;  // the drain under way takes it
    state_->running = true;
  }
  submit_blocking(detail::Job([s = state_] { drain_latest(s); }));
}

asio::awaitable<void> LatestJob::flush() {
  auto s = state_;
  auto idle = [&s] { return !s->running; };
  co_await s->wait(idle);
}

asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

namespace detail {

struct TaskCore::Control {
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
};

TaskCore::TaskCore() : control(std::make_unique<Control>()) {}
TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  {
    std::lock_guard lk(mu);
    if (finished_) return;
    abort_requested_ = true;
    if (!control->strand) return;
  }
  // The signal is emitted on the task's own strand, never beside the running task.
  asio::post(control->strand, [self = shared_from_this()] {
    {
      std::lock_guard lk(self->mu);
      if (self->finished_) return;
    }
    self->control->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_finished() const {
  std::lock_guard lk(mu);
  return finished_;
}

void TaskCore::finish(std::exception_ptr e) {
  bool report = false;
  {
    Wakeups wakes;
    std::lock_guard lk(mu);
    finished_ = true;
    error_ = e;
    report = report_failure && e && !detail::is_abort(e);
    wake_locked(wakes);
  }
  done_cv_.notify_all();
  if (report) std::fprintf(stderr, "runtime: a detached task failed: %s\n", describe_exception(e).c_str());
}

void TaskCore::wait_blocking() {
  std::unique_lock lk(mu);
  done_cv_.wait(lk, [&] { return finished_; });
}

std::optional<JoinError> TaskCore::error_locked() const {
  if (!error_) return std::nullopt;
  if (detail::is_abort(error_)) return JoinError{JoinErrorKind::Cancelled, "cancelled"};
  return JoinError{JoinErrorKind::Failed, describe_exception(error_)};
}

void launch(const asio::any_io_executor& ex, const std::shared_ptr<TaskCore>& core,
            asio::awaitable<void> body) {
  asio::any_io_executor strand = serial_executor(ex);
  bool abort_now = false;
  {
    std::lock_guard lk(core->mu);
    core->control->strand = strand;
    abort_now = core->abort_requested_;
  }
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(core->control->signal.slot(),
                                              [core](std::exception_ptr e) { core->finish(e); }));
  if (abort_now) core->abort();
}

asio::awaitable<void> wait_finished(TaskCore& core) {
  auto ready = [&core] { return core.finished_locked(); };
  co_await core.wait(ready);
}

asio::awaitable<bool> wait_finished_for(TaskCore& core, Clock& clock, Duration limit) {
  FinishedArm done(core);
  SleepArm sleep(clock, limit);
  std::size_t i = co_await select(done, sleep);
  co_return i == 0 || core.is_finished();
}

}  // namespace detail

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto st = std::make_shared<detail::TaskState<void>>();
  st->report_failure = true;
  detail::launch(ex, st, std::move(task));
}

}  // namespace vurn_core::runtime
