#pragma once

// The process's asynchronous runtime: min(available parallelism, 4) worker threads, each running
// an io_context of its own, a blocking pool for file and process work, tasks with handles, and
// block_on for code (tests, the program's entry) that is not itself asynchronous.
//
// A task stays on the worker it was started on for its whole life: it never runs on two threads at
// once, nor moves between threads, while tasks on different workers run in parallel. Waking a task
// from another worker (a channel send, a watch change, a notify) posts it to its own worker.
// Aborting a task cancels the operation it waits on; the task then unwinds from that point (its
// destructors run) and its handle reports JoinError::Cancelled.

#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executors.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/wait.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vurn_core::runtime {

namespace detail {

// A move-only job for the blocking pool.
class Job {
 public:
  Job() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  explicit Job(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { p_->run(); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

}  // namespace detail

// How many CPUs this process may run on (its affinity mask); nothing when that cannot be read.
std::optional<std::size_t> available_parallelism();

// The worker count of a runtime built with no count given: min(parallelism, 4), and 4 when the
// parallelism could not be read.
std::size_t default_worker_threads(std::optional<std::size_t> parallelism) noexcept;

struct RuntimeOptions {
  std::size_t worker_threads = 0;        // 0: min(available parallelism, 4); 4 when unknown
  std::size_t max_blocking_threads = 0;  // 0: 64; threads are started as jobs need them
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers and the blocking pool; tasks still pending are destroyed unresumed.
  ~Runtime();

  // The executor of one worker, each call the next worker in turn. Tasks spawned on it and I/O
  // objects made with it stay on that worker.
  boost::asio::any_io_executor executor() const;
  // The executor of worker `i` (0 <= i < worker_threads()).
  boost::asio::any_io_executor worker_executor(std::size_t i) const;
  std::size_t worker_threads() const;

  // The runtime whose worker or blocking thread calls this; null on any other thread.
  static Runtime* current() noexcept;
  // Whether the calling thread is a worker (an executor thread) of some runtime: blocking work
  // such as waiting for a file lock must not run there.
  static bool on_worker_thread() noexcept;

  // Queues a job on this runtime's blocking pool.
  void post_blocking(detail::Job job);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// Hands `job` to the blocking pool of the current runtime (or a process-wide pool off runtime
// threads) and resumes the caller once it is done. A cancelled caller stops waiting at once; the
// job still runs to its end.
boost::asio::awaitable<void> run_blocking(Job job);

template <class R>
struct BlockingSlot {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingSlot<void> {
  std::exception_ptr error;
};

}  // namespace detail

// The text of an exception: its what(), or "unknown exception" for one that is no std::exception.
std::string describe_exception(const std::exception_ptr& e);

// Runs `f` on the blocking pool and returns its value on the caller's executor. Exceptions of `f`
// are rethrown to the caller.
template <class F>
auto spawn_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto slot = std::make_shared<detail::BlockingSlot<R>>();
  detail::Job job([f = std::move(f), slot]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        slot->value.emplace(f());
      }
    } catch (...) {
      slot->error = std::current_exception();
    }
  });
  co_await detail::run_blocking(std::move(job));
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

// Runs jobs on the blocking pool one at a time, keeping only the newest that waits: a job handed
// in while another runs waits for it and replaces any job still waiting. For saves of a file of
// which only the newest content counts (a status file) from a task that must not block: a later
// save is never overtaken by an earlier one, and a burst of saves costs two writes at most.
class LatestJob {
 public:
  LatestJob();
  LatestJob(const LatestJob&) = delete;
  LatestJob& operator=(const LatestJob&) = delete;
  // Jobs handed in still run.
  ~LatestJob();

  // From any thread.
  template <class F>
  void submit(F f) {
    submit_job(detail::Job(std::move(f)));
  }
  // Completes once the jobs handed in before have run or been replaced.
  boost::asio::awaitable<void> flush();

  struct State;

 private:
  void submit_job(detail::Job job);
  std::shared_ptr<State> state_;
};

// Lets other tasks run before continuing.
boost::asio::awaitable<void> yield_now();

enum class JoinErrorKind { Cancelled, Failed };

struct JoinError {
  JoinErrorKind kind = JoinErrorKind::Cancelled;
  std::string message;  // the exception's text for Failed
  bool cancelled() const noexcept { return kind == JoinErrorKind::Cancelled; }
};

namespace detail {

class TaskCore : public WaitCell, public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore();
  ~TaskCore();
  void abort();
  bool is_finished() const;
  // Records the end of the task and wakes its joiners.
  void finish(std::exception_ptr e);
  // Blocks the calling thread until the task has finished (block_on).
  void wait_blocking();
  // With mu held, after the end: the task's error, if it failed or was cancelled.
  std::optional<JoinError> error_locked() const;
  bool finished_locked() const noexcept { return finished_; }
  std::exception_ptr exception_locked() const { return error_; }

  // Detached tasks write an exception that ended them to standard error.
  bool report_failure = false;

  struct Control;
  std::unique_ptr<Control> control;  // the strand and cancellation signal, used by the .cpp only

 private:
  friend void launch(const boost::asio::any_io_executor&, const std::shared_ptr<TaskCore>&,
                     boost::asio::awaitable<void>);
  bool finished_ = false;
  bool abort_requested_ = false;
  std::exception_ptr error_;
  std::condition_variable done_cv_;
};

template <class T>
struct TaskState : TaskCore {
  std::optional<T> value;
};
template <>
struct TaskState<void> : TaskCore {};

// Starts `body` on serial_executor(ex).
void launch(const boost::asio::any_io_executor& ex, const std::shared_ptr<TaskCore>& core,
            boost::asio::awaitable<void> body);

template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> task, std::shared_ptr<TaskState<T>> st) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    T v = co_await std::move(task);
    std::lock_guard lk(st->mu);
    st->value.emplace(std::move(v));
  }
}

class FinishedArm final : public CellArm {
 public:
  explicit FinishedArm(TaskCore& core) : CellArm(core), core_(&core) {}
  bool poll() override { return core_->is_finished(); }

 private:
  TaskCore* core_;
};

boost::asio::awaitable<void> wait_finished(TaskCore& core);
// True when the task finished within `limit`.
boost::asio::awaitable<bool> wait_finished_for(TaskCore& core, Clock& clock, Duration limit);

}  // namespace detail

// The handle of a spawned task. Dropping it leaves the task running (use abort to stop it).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const noexcept { return st_ != nullptr; }
  bool is_finished() const { return st_->is_finished(); }
  // Asks the task to stop at its current (or next) wait. Safe from any thread, repeatable.
  void abort() const { st_->abort(); }

  // Waits for the end of the task and takes its value.
  boost::asio::awaitable<Result<T, JoinError>> join() {
    co_await detail::wait_finished(*st_);
    co_return take();
  }

  // Waits at most `limit`; nothing when the task is still running (the handle stays usable).
  boost::asio::awaitable<std::optional<Result<T, JoinError>>> join_for(Clock& clock, Duration limit) {
    bool done = co_await detail::wait_finished_for(*st_, clock, limit);
    if (!done) co_return std::nullopt;
    co_return take();
  }

  const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return st_; }

 private:
  Result<T, JoinError> take() {
    std::lock_guard lk(st_->mu);
    if (auto e = st_->error_locked()) return fail(std::move(*e));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*st_->value);
    }
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// Completes when the task has finished (takes nothing; join afterwards).
class FinishedArm final : public Arm {
 public:
  template <class T>
  explicit FinishedArm(const JoinHandle<T>& h) : arm_(*h.state()) {}
  bool poll() override { return arm_.poll(); }
  void subscribe(detail::Waiter& w) override { arm_.subscribe(w); }
  void unsubscribe() override { arm_.unsubscribe(); }

 private:
  detail::FinishedArm arm_;
};

template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>();
  detail::launch(ex, st, detail::run_into<T>(std::move(task), st));
  return JoinHandle<T>(std::move(st));
}

template <class T>
JoinHandle<T> spawn(Runtime& rt, boost::asio::awaitable<T> task) {
  return spawn(rt.executor(), std::move(task));
}


// Starts a task nobody joins; an exception that ends it is written to standard error.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
inline void spawn_detached(Runtime& rt, boost::asio::awaitable<void> task) {
  spawn_detached(rt.executor(), std::move(task));
}

// Runs `task` on `rt` and blocks the calling thread until it ends; returns its value and rethrows
// its exception. Never call it from a thread of `rt`.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> task) {
  auto h = spawn(rt, std::move(task));
  auto& st = *h.state();
  st.wait_blocking();
  std::lock_guard lk(st.mu);
  if (auto e = st.exception_locked()) std::rethrow_exception(e);
  if constexpr (!std::is_void_v<T>) return std::move(*st.value);
}

}  // namespace vurn_core::runtime
