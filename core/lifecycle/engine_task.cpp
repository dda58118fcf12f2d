/*
 * Drives one engine from a loop that takes pending work, brings the engine in line with the
 * desired state and publishes its health to a board slot. An apply reports an outcome under its
 * generation, while a refresh repairs an engine that is down or degraded, with growing waits
 * between failures. Both go through the same interruptible apply, which the stop signal or a newer
 * state without work for this engine can cut short. The retry time, start time and attempt count
 * in the task state link one step to the next, so steps run strictly one after another.
 */
#include "core/lifecycle/engine_task.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"

namespace vurn_core::lifecycle::engine_task {

namespace desired = state::desired;
namespace rt = vurn_core::runtime;
using engines::Engine;
using engines::PipelineRefs;

namespace {

constexpr const char* kTarget = "vurn_core::daemon::engine_task";

std::string wait_text(rt::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

bool needs_serving(desired::PipelineKind kind) {
  return kind == desired::PipelineKind::LanguageModel || kind == desired::PipelineKind::AudioTranscriber;
}

// Language models and transcribers also need a serving part before an engine takes them; for other
// kinds being installed is enough.
bool takes_entry(const Engine& engine, const desired::PipelineEntry& entry) {
  const auto& p = entry.pipeline;
  if (!entry.installed || !engine.serves(desired::kind_text(p.kind()))) return false;
  return !needs_serving(p.kind()) || p.has_serving();
}

// A copy of the pipeline served under `name`.
desired::Pipeline renamed(const desired::Pipeline& p, const std::string& name) {
  desired::Pipeline copy = p;
  if (auto* lm = std::get_if<desired::Pipeline::LanguageModel>(&copy.value)) {
    // A pipeline without a serving part gets an empty one, so that the name has somewhere to go.
    if (!lm->serving) lm->serving.emplace();
    lm->serving->alias = name;
  } else if (auto* st = std::get_if<desired::Pipeline::AudioTranscriber>(&copy.value)) {
    if (!st->serving) st->serving.emplace();
    st->serving->alias = name;
  }
  return copy;
}

std::set<std::string> served_set(const desired::DesiredState& d) {
  auto ids = desired::backup_pipeline_ids(d);
  return {ids.begin(), ids.end()};
}

enum class ApplyEnd { Done, Superseded, Stopped };

// An error is set only together with Done; an interrupted apply carries none, and callers must
// check end first.
struct ApplyResult {
  ApplyEnd end = ApplyEnd::Done;
  std::optional<std::string> error;  // Done with a failure
  engines::FailureCause cause = engines::FailureCause::Engine;
};

// Runs the engine's apply as a task of its own and waits for it, the stop signal or a wake that
// leaves nothing for this engine. An interrupted apply is cancelled at the wait it stands in and
// joined before the engine is used again; the engines store a started child in its sidecar before
// their next wait, so no child is lost.
rt::Task<ApplyResult> apply_with_interrupt(EngineTaskState& st, PipelineRefs pipelines) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto job = rt::spawn(ex, st.engine->apply(std::move(pipelines), st.root, st.client));
  for (;;) {
    // The arms are built anew each round, while the job itself runs on across rounds.
    rt::FinishedArm finished{job};
    rt::ChangedArm stop{st.stop};
    rt::NotifiedArm wake{st.shared->wake};
    const std::size_t which = co_await rt::select(finished, stop, wake);
    if (which == 0) {
      auto joined = co_await job.join();
      // Two layers can fail: the task itself, which keeps the default Engine cause and always gets
      // a non-empty text, and below it the apply's own result, which brings its own cause.
      if (!joined) co_return ApplyResult{ApplyEnd::Done, joined.error().message.empty() ? "the apply failed"
                                                                                         : joined.error().message};
      if (!*joined) {
        co_return ApplyResult{ApplyEnd::Done, joined->error().text(), engines::failure_cause(joined->error())};
      }
      co_return ApplyResult{};
    }
    const bool stopping = which == 1;
    if (!stopping) {
      SharedDesired pending = st.shared->peek_apply();
      // A wake without a pending apply, or with one that still has work for this engine, lets the
      // running apply finish; the newer state is picked up by the main loop afterwards.
      if (!pending || gives_engine_work(*st.engine, *pending)) continue;
    }
    job.abort();
    (void)co_await job.join();
    co_return ApplyResult{stopping ? ApplyEnd::Stopped : ApplyEnd::Superseded, std::nullopt};
  }
}

void publish_slot(EngineTaskState& st, std::optional<engines::EngineHealth> health) {
  st.health->publish(st.index, std::move(health));
}

// The last error is shown only while the engine is not running. An engine that neither runs nor
// lists models, left-out ones included, empties its slot, and its error is then not shown either.
void publish_engine_health(EngineTaskState& st, const desired::DesiredState& d) {
  std::vector<desired::Pipeline> storage;
  st.engine->set_served_pipelines(served_set(d));
  PipelineRefs refs = engine_pipelines(*st.engine, d, storage);
  engines::EngineHealth h = st.engine->health(refs);
  h.error = h.running ? std::nullopt : st.last_error;
  if (h.error) h.error_cause = st.last_cause;
  const bool present = h.running || !h.models.empty() || !h.left_out.empty();
  publish_slot(st, present ? std::optional(std::move(h)) : std::nullopt);
}

PipelineRefs pipelines_for(EngineTaskState& st, const desired::DesiredState& d, std::vector<desired::Pipeline>& storage) {
  st.engine->set_served_pipelines(served_set(d));
  return engine_pipelines(*st.engine, d, storage);
}

// After a failure: one more attempt, the wait before the next, no start time.
void back_off(EngineTaskState& st, rt::Instant t) {
  // Counted before the wait is worked out, so the first failure waits 2 s, not 1 s. Clearing the
  // start time keeps the same early stop from being counted twice.
  ++st.attempts;
  st.retry_at = t + repair_wait(st.attempts);
  st.started_at.reset();
}

void clear_back_off(EngineTaskState& st) {
  st.retry_at.reset();
  st.started_at.reset();
  st.attempts = 0;
}

// False when the stop signal ended the step.
rt::Task<bool> apply_step(EngineTaskState& st, SharedDesired d, std::uint64_t generation) {
  // Taken before the apply, so the settle time counts from the start of the step and includes the
  // time the apply took.
  const rt::Instant t = st.clock->now();
  const bool was_running = st.engine->is_running();
  std::vector<desired::Pipeline> storage;
  PipelineRefs refs = pipelines_for(st, *d, storage);
  ApplyResult r = co_await apply_with_interrupt(st, std::move(refs));
  // A superseded apply sends no outcome for its generation and leaves the error and back-off state
  // as they were.
  if (r.end == ApplyEnd::Superseded) co_return true;
  if (r.end == ApplyEnd::Stopped) co_return false;
  st.restarted = false;
  st.last_error = r.error;
  st.last_cause = r.cause;
  if (!r.error) {
    // Clears the start time as well, so it has to run before a new one is set below.
    clear_back_off(st);
    if (!was_running && st.engine->is_running()) st.started_at = t;
  } else {
    LOG_WARN(kTarget, "engine not reconciled", {"engine", st.engine->name()}, {"error", *r.error});
  }
  st.outcome.send_replace(EngineOutcome{generation, r.error});
  publish_engine_health(st, *d);
  co_return true;
}

rt::Task<bool> refresh_step(EngineTaskState& st, SharedDesired d) {
  const rt::Instant t = st.clock->now();
  const char* name = st.engine->name();
  // Repair has three ways out: still inside the wait, only the health is published; stopped soon
  // after a start, a failure is counted without an apply; otherwise the engine is applied again.
  if (needs_repair(*st.engine, *d)) {
    if (st.retry_at && t < *st.retry_at) {
      publish_engine_health(st, *d);
      co_return true;
    }
    const bool was_running = st.engine->is_running();
    // A start time later than now, as after a clock set back, also counts as a recent start.
    if (!was_running && st.started_at && (t - *st.started_at < kSettleTime || *st.started_at > t)) {
      back_off(st, t);
      st.last_error = "it stopped right after starting";
      st.last_cause = engines::FailureCause::Engine;
      LOG_WARN(kTarget, "engine stopped right after starting; trying again after a wait", {"engine", name},
               {"wait", wait_text(repair_wait(st.attempts))});
    } else {
      std::vector<desired::Pipeline> storage;
      PipelineRefs refs = pipelines_for(st, *d, storage);
      ApplyResult r = co_await apply_with_interrupt(st, std::move(refs));
      if (r.end == ApplyEnd::Stopped) co_return false;
      if (r.end == ApplyEnd::Done) {
        if (r.error) {
          st.restarted = false;
          back_off(st, t);
          LOG_WARN(kTarget, "engine repair failed", {"engine", name}, {"error", *r.error},
                   {"wait", wait_text(repair_wait(st.attempts))});
          st.last_error = r.error;
          st.last_cause = r.cause;
        } else if (st.engine->is_degraded()) {
          // A degraded engine did apply, so no error is kept, but the attempt still counts and the
          // next one waits longer.
          st.restarted = false;
          st.last_error.reset();
          back_off(st, t);
          LOG_INFO(kTarget, "engine still runs without some models; trying again after a wait", {"engine", name},
                   {"wait", wait_text(repair_wait(st.attempts))});
        } else if (was_running) {
          st.restarted = false;
          LOG_INFO(kTarget, "engine has the models it was without", {"engine", name});
          clear_back_off(st);
        } else {
          if (st.restarted) {
            LOG_INFO(kTarget, "engine started again", {"engine", name});
          } else {
            LOG_WARN(kTarget, "engine was down and has been started again", {"engine", name});
          }
          st.restarted = false;
          st.last_error.reset();
          // The attempt count is kept until the engine has settled. If one failed repair waited 2
          // s and the engine then starts but stops early, the next wait is 4 s rather than 2 s
          // again.
          st.started_at = t;
        }
      }
    }
  } else if (st.started_at && t - *st.started_at >= kSettleTime) {
    clear_back_off(st);
  }
  publish_engine_health(st, *d);
  co_return true;
}

// Takes the job by value because it runs detached and may outlive the loop round that started it;
// a failure is only logged.
rt::Task<void> fetch_engine_ahead(engines::EngineJob job) {
  auto r = co_await std::move(job);
  if (!r) LOG_WARN(kTarget, "engine not fetched ahead; it's fetched when a model serves", {"error", r.error()});
}

rt::Task<void> load_model_ahead(std::string name, engines::EngineJob job) {
  auto r = co_await std::move(job);
  if (!r) LOG_DEBUG(kTarget, "model not loaded ahead", {"model", name}, {"error", r.error()});
}

}  // namespace

// Empties the pending work but carries its generation over, so the count does not fall back to its
// initial value between takes.
PendingWork EngineShared::take() {
  std::lock_guard lk(mu);
  PendingWork out = std::move(work);
  work = PendingWork{};
  work.generation = out.generation;
  return out;
}

SharedDesired EngineShared::peek_apply() {
  std::lock_guard lk(mu);
  return work.apply;
}

// Returns false and wakes nobody when the slot already holds the same health. Publishing to index
// 1 of an empty board makes two slots, with slot 0 left empty. The notification goes out after the
// lock is released.
bool HealthBoard::publish(std::size_t index, std::optional<engines::EngineHealth> health) {
  {
    std::lock_guard lk(mu_);
    if (slots_.size() <= index) {
      if (!health) return false;
      slots_.resize(index + 1);
    }
    if (slots_[index] == health) return false;
    slots_[index] = std::move(health);
  }
  changed_.notify_one();
  return true;
}

// Empty slots are skipped, so a position in the result is not the engine's index.
std::vector<engines::EngineHealth> HealthBoard::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<engines::EngineHealth> out;
  for (const auto& s : slots_)
    if (s) out.push_back(*s);
  return out;
}

// Gives 1, 2, 4, 8 and 16 s for 0 to 4 attempts, then 30 s; limiting the exponent to 5 keeps the
// shift in range for large counts.
rt::Duration repair_wait(std::uint32_t attempts) {
  const std::uint32_t n = std::min<std::uint32_t>(attempts, 5);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << n, 30));
}

// The result points into both d and storage, so both must outlive it, and reusing storage
// invalidates an earlier result. Backup copies come after the pipelines' own entries.
PipelineRefs engine_pipelines(const Engine& engine, const desired::DesiredState& d,
                              std::vector<desired::Pipeline>& storage) {
  PipelineRefs out;
  for (const auto& entry : d.pipelines)
    if (takes_entry(engine, entry)) out.push_back(&entry.pipeline);
  auto names = desired::backup_serving_names(d);
  storage.clear();
  storage.reserve(names.size());
  for (const auto& n : names) {
    if (!n.entry || n.name.empty() || !engine.serves(desired::kind_text(n.entry->pipeline.kind()))) continue;
    storage.push_back(renamed(n.entry->pipeline, n.name));
  }
  for (const auto& p : storage) out.push_back(&p);
  return out;
}

// Applies the same conditions as engine_pipelines without building the copies, so the two must
// change together.
bool gives_engine_work(const Engine& engine, const desired::DesiredState& d) {
  for (const auto& entry : d.pipelines)
    if (takes_entry(engine, entry)) return true;
  for (const auto& n : desired::backup_serving_names(d))
    if (n.entry && !n.name.empty() && engine.serves(desired::kind_text(n.entry->pipeline.kind()))) return true;
  return false;
}

// An idle engine is left alone even though it does not run; a running one needs repair only when
// degraded.
bool needs_repair(Engine& engine, const desired::DesiredState& d) {
  if (!gives_engine_work(engine, d) || engine.is_idle()) return false;
  return !engine.is_running() || engine.is_degraded();
}

rt::Task<void> run_engine_task(EngineTaskState st) {
  auto ex = co_await boost::asio::this_coro::executor;
  const char* name = st.engine->name();
  for (;;) {
    if (st.stop.borrow()) break;
    // Work is taken before any wait, so a wake used up while an apply was running is not lost.
    PendingWork work = st.shared->take();
    if (work.empty()) {
      rt::ChangedArm stop{st.stop};
      rt::NotifiedArm wake{st.shared->wake};
      if (co_await rt::select(stop, wake) == 0) break;
      continue;
    }
    if (work.fetch) {
      if (auto job = st.engine->fetch_ahead(st.root, st.client)) rt::spawn_detached(ex, fetch_engine_ahead(std::move(*job)));
    }
    for (auto& n : work.load_ahead) {
      if (auto job = st.engine->load_ahead(n)) rt::spawn_detached(ex, load_model_ahead(n, std::move(*job)));
    }
    if (work.restart) {
      LOG_INFO(kTarget, "stopping the engine to start it again", {"engine", name});
      co_await st.engine->stop();
      // Without this, an old retry time could hold the new start back, or the requested stop could
      // be counted as an early failure.
      clear_back_off(st);
      st.restarted = true;
    }
    bool go_on = true;
    // An apply takes precedence and the refresh taken with it is dropped; unless interrupted, the
    // apply publishes the health itself.
    if (work.apply) {
      go_on = co_await apply_step(st, std::move(work.apply), work.generation);
    } else if (work.refresh) {
      go_on = co_await refresh_step(st, std::move(work.refresh));
    }
    if (!go_on) break;
  }
  // Both ways of ending the loop come here: the engine is stopped first, then its health is
  // withdrawn.
  co_await st.engine->stop();
  publish_slot(st, std::nullopt);
}

}  // namespace vurn_core::lifecycle::engine_task
