#pragma once

// The engine tasks: one per engine of the engine set, the only code that drives its engine. The
// reconciler leaves work in an engine's EngineShared record and wakes it; the task applies desired
// states, repairs an engine that went down (with a back-off of 2, 4, 8, 16, then 30 s), restarts it
// on request, fetches builds and loads models ahead, and publishes the engine's health and the
// outcome of each apply.
//
// Also the records the reconciler shares with the tasks: the pending work, the outcome of the
// last apply, the health board.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/engines/engine_health.hpp"
#include "core/engines/engine_set.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::lifecycle::engine_task {

// A desired state shared by reference count between the reconciler and every engine task.
using SharedDesired = std::shared_ptr<const state::desired::DesiredState>;

// The four pipeline kinds, in the order the engines are asked whether they serve them.
inline constexpr std::string_view kPipelineKinds[] = {"language_model", "audio_transcriber", "image_classifier",
                                                      "audio_classifier"};

// --- what the reconciler shares with one engine task ------------------------------------------------

struct PendingWork {
  std::vector<std::string> load_ahead;  // without duplicates
  std::uint64_t generation = 0;         // of `apply`; keeps its value when the work is taken
  SharedDesired apply;
  SharedDesired refresh;
  bool restart = false;
  bool fetch = false;

  // Nothing to do.
  bool empty() const noexcept { return !apply && !refresh && !restart && !fetch && load_ahead.empty(); }
};

// The pending work of one engine under its lock, and the wake-up of its task (one stored wake-up,
// so a wake given while the task is busy is not lost).
struct EngineShared {
  std::mutex mu;
  PendingWork work;
  runtime::Notify wake;

  // Takes all of the work, leaving the fields empty (the generation keeps its value).
  PendingWork take();
  // The apply state left now, without taking it.
  SharedDesired peek_apply();
  // Changes the work under the lock, then wakes the task.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lk(mu);
      f(work);
    }
    wake.notify_one();
  }
};

// The outcome of an engine's latest apply: its generation and its error text (none: success).
struct EngineOutcome {
  std::uint64_t generation = 0;
  std::optional<std::string> error;
  friend bool operator==(const EngineOutcome&, const EngineOutcome&) = default;
};

// The engines' health records, slot i belonging to the engine of index i, with a change
// notification given only when a slot really changes.
class HealthBoard {
 public:
  // Replaces the slot (growing the list as needed); true and a notification when it changed.
  bool publish(std::size_t index, std::optional<engines::EngineHealth> health);
  // The records present, in slot order.
  std::vector<engines::EngineHealth> snapshot() const;
  runtime::Notify& changed() noexcept { return changed_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::optional<engines::EngineHealth>> slots_;
  runtime::Notify changed_;
};

// --- the engine task ---------------------------------------------------------------------------------

// The first failed repairs wait 2, 4, 8 and 16 s, every further one 30 s.
runtime::Duration repair_wait(std::uint32_t attempts);
// An engine that stops within this long of coming up stopped right after starting.
inline constexpr std::chrono::seconds kSettleTime{15};

struct EngineTaskState {
  std::unique_ptr<engines::Engine> engine;
  std::size_t index = 0;
  std::vector<std::string> served_kinds;
  std::filesystem::path root;
  std::shared_ptr<http::Client> client;
  runtime::WatchReceiver<bool> stop;  // true: end the task
  std::shared_ptr<EngineShared> shared;
  runtime::WatchSender<EngineOutcome> outcome;
  std::shared_ptr<HealthBoard> health;
  runtime::Clock* clock = nullptr;  // the agent's clock (the reconciler hands it on)

  // The task's own back-off state.
  std::optional<std::string> last_error;
  engines::FailureCause last_cause = engines::FailureCause::Engine;  // beside last_error
  std::optional<runtime::Instant> retry_at;
  std::optional<runtime::Instant> started_at;
  std::uint32_t attempts = 0;
  bool restarted = false;
};

// The pipelines of `desired` that the engine serves: installed pipelines of its kinds (language
// models and transcribers only with a serving section), then a copy of each served-name entry of
// its kinds under that name. The copies are kept in `storage`, which the references point into.
engines::PipelineRefs engine_pipelines(const engines::Engine& engine, const state::desired::DesiredState& desired,
                                       std::vector<state::desired::Pipeline>& storage);

// Whether `desired` gives the engine anything to serve.
bool gives_engine_work(const engines::Engine& engine, const state::desired::DesiredState& desired);

// True when the engine has pipelines in `desired` and is down (and not idle) or runs degraded.
bool needs_repair(engines::Engine& engine, const state::desired::DesiredState& desired);

// The task body; returns once the engine has been stopped after the stop signal.
boost::asio::awaitable<void> run_engine_task(EngineTaskState state);

}  // namespace vurn_core::lifecycle::engine_task
