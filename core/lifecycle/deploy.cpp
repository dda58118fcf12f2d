#include "core/lifecycle/deploy.hpp"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/log.hpp"
#include "core/foundation/progress_line.hpp"
#include "core/foundation/root.hpp"
#include "core/lifecycle/pipeline_status.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::lifecycle {

using model_downloads::DownloadProgressRecord;
using runtime::Task;
using transport::messages::DeployProgress;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";
// The downloads' own lines, their progress among them.
constexpr const char* kDownloadsTarget = "vurn_core::daemon::model_downloads";

// Which download an event comes from: the newest one started for its pipeline, an older one, or
// one given up with its commands answered (no download is recorded for the pipeline any more).
enum class DownloadOf : std::uint8_t { Newest, Older, GivenUp };

DownloadOf download_of(const Models& st, const std::string& pipeline_id, std::uint64_t generation) {
  const auto& given_up = st.downloads.given_up_through;
  if (auto g = given_up.find(pipeline_id); g != given_up.end() && generation <= g->second)
    return DownloadOf::GivenUp;
  const auto& generations = st.downloads.deploy_generations;
  auto it = generations.find(pipeline_id);
  if (it == generations.end()) return DownloadOf::GivenUp;
  return it->second == generation ? DownloadOf::Newest : DownloadOf::Older;
}

// A replaced download has ended: it is no longer waited for.
void forget_replaced(Models& st, const std::string& pipeline_id, std::uint64_t generation) {
  auto& replaced = st.downloads.replaced_downloads;
  auto it = replaced.find(pipeline_id);
  if (it == replaced.end()) return;
  it->second.erase(generation);
  if (it->second.empty()) replaced.erase(it);
}

// The "cancelled" progress of a download, from its last progress record (taken out).
DeployProgress cancelled_progress(Models& st, const std::string& pipeline_id) {
  DownloadProgressRecord r;
  if (auto it = st.downloads.download_progress.find(pipeline_id); it != st.downloads.download_progress.end()) {
    r = it->second;
    st.downloads.download_progress.erase(it);
  }
  return DeployProgress{"cancelled", r.last_reported_pct, r.bytes_done, r.total_bytes};
}

// The pipeline id of the transcriber that serves now, or none.
std::optional<std::string> serving_transcriber_id(const state::desired::DesiredState& desired) {
  const auto* t = state::desired::served_transcriber(desired.pipelines);
  return t ? std::optional(t->pipeline_id()) : std::nullopt;
}

// The held value is always replaced; the readers wake only when it changed.
bool replace_speech_serving_if_changed(SpeechServing& held, SpeechServing next) {
  const bool changed = held != next;
  held = std::move(next);
  return changed;
}

// A finished download of a pipeline that is no longer desired counts as cancelled.
JobEvent cancel_if_pipeline_gone(JobEvent event, const std::vector<state::desired::PipelineEntry>& pipelines) {
  auto* f = std::get_if<JobEvent::DownloadFinished>(&event.value);
  if (!f) return event;
  const bool present = std::any_of(pipelines.begin(), pipelines.end(),
                                   [&](const auto& e) { return e.pipeline_id() == f->pipeline_id; });
  if (present) return event;
  return JobEvent{JobEvent::DownloadFailed{f->pipeline_id, "deploy cancelled", "deploy cancelled", f->cid, f->generation, true}};
}

std::string model_label(const state::desired::DesiredState& desired, const std::string& pipeline_id) {
  const auto* e = state::desired::desired_pipeline_by_id(desired, pipeline_id);
  return e ? e->pipeline.model_name() : pipeline_id;
}

void update_download_rate(DownloadProgressRecord& r, runtime::Instant now, std::uint64_t bytes) {
  if (!r.last_sample_at) {
    r.last_sample_at = now;
    r.last_sample_bytes = bytes;
    return;
  }
  const auto elapsed = now > *r.last_sample_at ? now - *r.last_sample_at : runtime::Duration::zero();
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (secs < 1.0) return;
  const double instant = static_cast<double>(bytes > r.last_sample_bytes ? bytes - r.last_sample_bytes : 0) / secs;
  r.bytes_per_sec = r.bytes_per_sec == 0.0 ? instant : 0.3 * instant + 0.7 * r.bytes_per_sec;
  r.last_sample_at = now;
  r.last_sample_bytes = bytes;
}

// Saves the desired state on the blocking pool; the loop waits for it, so saves stay in order.
Task<Result<void, CoreError>> save_desired_off_loop(const DeployContext& ctx, const state::desired::DesiredState& desired) {
  auto save = [&] { return state::desired::save_desired_state(desired, ctx.root); };
  co_return co_await runtime::spawn_blocking(std::move(save));
}

// One step's view of the lifecycle: the context, the lifecycle's state, the desired state and
// the outbox.
struct Step {
  const DeployContext& ctx;
  Models& st;
  state::desired::DesiredState& desired;
  Outbox& out;
};

void on_progress(Step s, JobEvent::DownloadProgress e) {
  if (download_of(s.st, e.pipeline_id, e.generation) != DownloadOf::Newest) return;
  auto& r = s.st.downloads.download_progress[e.pipeline_id];
  r.bytes_done = e.bytes_done;
  r.total_bytes = e.total_bytes.value_or(0);
  update_download_rate(r, s.ctx.clock->now(), r.bytes_done);
  if (!e.total_bytes || *e.total_bytes == 0) return;
  const auto pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(r.bytes_done * 100 / r.total_bytes, 255));
  const bool due = pct != r.last_reported_pct &&
                   (pct >= 100 || pct >= static_cast<std::uint8_t>(r.last_reported_pct + 5));
  if (!due) return;
  r.last_reported_pct = pct;
  log::progress(kDownloadsTarget, "downloading " + model_label(s.desired, e.pipeline_id), pct);
  s.out.deploy_progress(e.pipeline_id, DeployProgress{"downloading", pct, r.bytes_done, r.total_bytes});
}

Task<void> on_finished(Step s, JobEvent::DownloadFinished e) {
  auto& st = s.st;
  if (const auto of = download_of(st, e.pipeline_id, e.generation); of != DownloadOf::Newest) {
    if (of == DownloadOf::Older) {
      forget_replaced(st, e.pipeline_id, e.generation);
      if (e.cid) s.out.command_result(*e.cid, "completed", "model deployed");
    }
    co_return;
  }
  log::end_progress_line();
  LOG_INFO(kTarget, fmt::format("model installed: {}", model_label(s.desired, e.pipeline_id)));
  std::vector<std::string> waiting;
  if (auto it = st.downloads.deploy_waiters.find(e.pipeline_id); it != st.downloads.deploy_waiters.end()) {
    waiting = std::move(it->second.waiting);
    st.downloads.deploy_waiters.erase(it);
  }
  st.downloads.download_failures.erase(e.pipeline_id);
  st.downloads.replacing.erase(e.pipeline_id);
  std::optional<DownloadProgressRecord> final_record;
  if (auto it = st.downloads.download_progress.find(e.pipeline_id); it != st.downloads.download_progress.end()) {
    final_record = it->second;
    st.downloads.download_progress.erase(it);
  }
  const auto transcriber_before = serving_transcriber_id(s.desired);
  if (auto* entry = state::desired::desired_pipeline_by_id(s.desired, e.pipeline_id)) entry->installed = true;
  s.out.serving = true;
  if (auto saved = co_await save_desired_off_loop(s.ctx, s.desired); !saved) {
    LOG_ERROR(kTarget, "state persist failed", {"error", saved.error()});
  }
  s.out.deploy_progress(e.pipeline_id, DeployProgress{"completed", 100, final_record ? final_record->bytes_done : 0,
                                                      final_record ? final_record->total_bytes : 0});
  transport::messages::ModelStatusMessage installed;
  installed.installed = true;
  s.out.model_status(e.pipeline_id, installed);
  const auto transcriber_after = serving_transcriber_id(s.desired);
  if (transcriber_before != transcriber_after) {
    for (const auto& id : {transcriber_before, transcriber_after}) {
      if (!id) continue;
      const auto* entry = state::desired::desired_pipeline_by_id(s.desired, *id);
      if (entry) s.out.model_status(*id, build_model_status(s.desired, *entry, s.ctx.serving_ports));
    }
  }
  if (e.cid) s.out.command_result(*e.cid, "completed", "model deployed");
  for (const auto& cid : waiting) s.out.command_result(cid, "completed", "model deployed");
}

void on_failed(Step s, JobEvent::DownloadFailed e) {
  auto& st = s.st;
  if (const auto of = download_of(st, e.pipeline_id, e.generation); of != DownloadOf::Newest) {
    if (of == DownloadOf::Older) {
      forget_replaced(st, e.pipeline_id, e.generation);
      if (e.cid) s.out.command_result(*e.cid, "failed", "deploy replaced by a newer one");
    }
    return;
  }
  std::vector<std::string> waiting;
  if (auto it = st.downloads.deploy_waiters.find(e.pipeline_id); it != st.downloads.deploy_waiters.end()) {
    waiting = std::move(it->second.waiting);
    st.downloads.deploy_waiters.erase(it);
  }
  if (e.cancelled) {
    st.downloads.download_failures.erase(e.pipeline_id);
    s.out.deploy_progress(e.pipeline_id, cancelled_progress(st, e.pipeline_id));
  } else {
    st.downloads.download_progress.erase(e.pipeline_id);
    st.downloads.download_failures[e.pipeline_id] = e.failure_detail;
    LOG_WARN(kTarget, "download failed", {"pipeline_id", e.pipeline_id}, {"error", e.error});
    // A refused request for a model being replaced says the download failed.
    if (st.downloads.replacing.contains(e.pipeline_id)) s.out.serving = true;
  }
  const std::string text = e.cancelled ? std::string("deploy cancelled") : e.error;
  if (e.cid) s.out.command_result(*e.cid, "failed", text);
  for (const auto& cid : waiting) s.out.command_result(cid, "failed", text);
}

}  // namespace

void give_up_downloads(Models& models, Outbox& out) {
  auto& downloads = models.downloads;
  std::map<std::string, model_downloads::DeployWaiter> given_up(
      std::make_move_iterator(downloads.deploy_waiters.begin()),
      std::make_move_iterator(downloads.deploy_waiters.end()));
  downloads.deploy_waiters.clear();
  for (auto& [pipeline_id, entry] : given_up) {
    entry.cancel.cancel();
    out.deploy_progress(pipeline_id, cancelled_progress(models, pipeline_id));
    if (entry.started_by) out.command_result(*entry.started_by, "failed", "deploy cancelled");
    for (const auto& cid : entry.waiting) out.command_result(cid, "failed", "deploy cancelled");
  }
  // The replaced downloads still running are given up with them: their starters are answered now,
  // as their ends, coming later, are dropped.
  std::map<std::string, std::map<std::uint64_t, std::optional<std::string>>> replaced(
      std::make_move_iterator(downloads.replaced_downloads.begin()),
      std::make_move_iterator(downloads.replaced_downloads.end()));
  downloads.replaced_downloads.clear();
  for (const auto& [pipeline_id, starters] : replaced) {
    for (const auto& [generation, started_by] : starters) {
      if (started_by) out.command_result(*started_by, "failed", "deploy cancelled");
    }
  }
  for (const auto& [pipeline_id, generation] : downloads.deploy_generations) {
    auto& through = downloads.given_up_through[pipeline_id];
    through = std::max(through, generation);
  }
  downloads.download_progress.clear();
  downloads.deploy_generations.clear();
}

namespace {

// The end of a job: answered when it has a command id, else logged when it failed.
struct BackgroundJob {
  std::string output;
  std::optional<std::string> cid;
  std::optional<std::string> error;  // the job failed
};

void finish_background_job(Outbox& out, BackgroundJob job) {
  if (!job.cid) {
    if (job.error) LOG_WARN(kTarget, "background job failed", {"error", *job.error});
    return;
  }
  if (job.error) {
    out.command_result(*job.cid, "failed", *job.error);
  } else {
    out.command_result(*job.cid, "completed", std::move(job.output));
  }
}

Task<void> report_uninstalled(std::string pipeline_id, std::shared_ptr<control::ControlApi> client) {
  if (!client) co_return;
  auto r = co_await client->report_uninstalled(std::move(pipeline_id));
  if (!r) LOG_WARN(kTarget, "uninstalled report failed", {"error", r.error()});
}

void on_released(Step s, JobEvent::ModelReleased e) {
  auto& st = s.st;
  runtime::spawn_detached(s.ctx.executor, report_uninstalled(e.pipeline_id, s.ctx.client));
  if (e.stop_error) {
    BackgroundJob kept{e.output, e.cid, fmt::format("its engine didn't stop, so its file was kept: {}", *e.stop_error)};
    finish_background_job(s.out, std::move(kept));
    return;
  }
  for (const auto& p : s.desired.pipelines) {
    if (p.pipeline.model_name() == e.model_file) {
      BackgroundJob shared{e.output, e.cid, std::nullopt};
      finish_background_job(s.out, std::move(shared));
      return;
    }
  }
  auto target = model_downloads::model_download_target(st.downloads.model_jobs, e.model_file);
  if (!target || !st.downloads.model_jobs.events) {
    BackgroundJob refused{e.output, e.cid,
                          target ? std::string("model files can't be removed now") : target.error().text()};
    finish_background_job(s.out, std::move(refused));
    return;
  }
  // The change permit is held until the files are dealt with.
  runtime::spawn_detached(s.ctx.executor,
                          model_downloads::run_model_file_removal(std::move(*target), e.output, e.cid,
                                                                  std::move(e.permit), *st.downloads.model_jobs.events));
}

Task<void> on_work_finished(Step s, JobEvent::WorkFinished e) {
  if (e.error && e.started_pipeline) {
    auto* entry = state::desired::desired_pipeline_by_id(s.desired, *e.started_pipeline);
    if (entry && entry->running) {
      entry->running = false;
      auto status = build_model_status(s.desired, *entry, s.ctx.serving_ports);
      LOG_WARN(kTarget, "inference did not start", {"pipeline_id", *e.started_pipeline});
      if (auto saved = co_await save_desired_off_loop(s.ctx, s.desired); !saved) {
        LOG_ERROR(kTarget, "state persist failed", {"error", saved.error()});
      }
      s.out.model_status(*e.started_pipeline, std::move(status));
      s.out.reconcile = true;
    }
  }
  BackgroundJob done{std::move(e.output), std::move(e.cid), std::move(e.error)};
  finish_background_job(s.out, std::move(done));
}

void on_engines_changed(Step s, JobEvent::EnginesChanged e) {
  auto& st = s.st;
  st.engine_statuses = std::move(e.engines);
  auto speech = speech_serving_endpoint(s.desired, st.engine_statuses, s.ctx.serving_ports);
  st.speech_serving_tx.send_if_modified(
      [&](SpeechServing& held) { return replace_speech_serving_if_changed(held, std::move(speech)); });
  s.out.serving = true;
  s.out.load_states = true;
}

// After a finished download: the engines are brought in line with the desired state that now
// holds the installed pipeline, whatever its kind, so that a running engine takes it at once (a
// nudge alone would only fetch a missing build, and a running engine is never repaired).
void after_download(Step s, const state::desired::PipelineEntry& kept) {
  s.out.reconcile = true;
  if (state::desired::backup_pipeline_ids(s.desired).contains(kept.pipeline_id())) {
    s.out.routing = true;
    if (const auto* entry = state::desired::desired_pipeline_by_id(s.desired, kept.pipeline_id())) {
      s.out.model_status(kept.pipeline_id(), build_model_status(s.desired, *entry, s.ctx.serving_ports));
    }
  }
}

}  // namespace

RunningModel running_model(const Models& models, std::string_view serving_name) {
  RunningModel out;
  const std::string name(serving_name);
  for (const auto& e : models.engine_statuses) {
    if (auto c = e.contexts.find(name); c != e.contexts.end()) {
      out.context = c->second;
      break;
    }
  }
  if (auto t = models.runtime.tool_support.find(name); t != models.runtime.tool_support.end()) out.tools = t->second;
  return out;
}

SpeechServing speech_serving_endpoint(const state::desired::DesiredState& desired,
                                      const std::vector<engines::EngineHealth>& engines,
                                      const state::desired::ServingPorts& ports) {
  const bool stt_running =
      std::any_of(engines.begin(), engines.end(), [](const auto& h) { return h.kind == "stt" && h.running; });
  if (!stt_running) return std::nullopt;
  const auto* t = state::desired::served_transcriber(desired.pipelines);
  if (!t) return std::nullopt;
  auto port = state::desired::pipeline_port(t->pipeline, ports);
  return std::make_pair(state::desired::serving_alias(t->pipeline), port.value_or(ports.transcriber));
}

void refresh_model_load_states(Models& models, const state::desired::DesiredState& desired, bool connected,
                               runtime::WallTime now, Outbox& out, bool gpu_reread_check) {
  auto& maps = models.runtime;
  const auto changed = model_runtime::update_model_load_states(maps, desired, models.engine_statuses, now);
  if (connected) {
    for (const auto& id : changed) {
      auto it = maps.load_states.find(id);
      if (it == maps.load_states.end()) continue;
      const auto& record = it->second;
      // Serving names are free text; one that cannot stand in a key is skipped.
      if (!transport::zenoh::is_key_id(record.alias)) {
        LOG_DEBUG("vurn_core::daemon", "model status not published: unusable model name", {"model", record.alias});
        continue;
      }
      out.model_status(record.alias, model_runtime::apply_model_runtime(record, transport::messages::ModelStatusMessage{}));
    }
  }
  if (!gpu_reread_check) return;
  if (model_runtime::any_model_active(maps)) {
    maps.gpu_memory_reread_deferred = true;
  } else if (std::exchange(maps.gpu_memory_reread_deferred, false)) {
    out.gpu_memory_reread = true;
  }
}

Task<void> run_deploy_step(const DeployContext& ctx, Models& models, state::desired::DesiredState& desired, Outbox& out,
                           JobEvent event) {
  const Step s{ctx, models, desired, out};
  event = cancel_if_pipeline_gone(std::move(event), desired.pipelines);
  std::optional<state::desired::PipelineEntry> kept;
  if (auto* f = std::get_if<JobEvent::DownloadFinished>(&event.value)) {
    if (download_of(models, f->pipeline_id, f->generation) == DownloadOf::Newest) {
      if (const auto* e = state::desired::desired_pipeline_by_id(desired, f->pipeline_id)) kept = *e;
    }
  }
  if (auto* p = std::get_if<JobEvent::DownloadProgress>(&event.value)) {
    on_progress(s, std::move(*p));
  } else if (auto* f = std::get_if<JobEvent::DownloadFinished>(&event.value)) {
    co_await on_finished(s, std::move(*f));
  } else if (auto* d = std::get_if<JobEvent::DownloadFailed>(&event.value)) {
    on_failed(s, std::move(*d));
  } else if (auto* r = std::get_if<JobEvent::ModelReleased>(&event.value)) {
    on_released(s, std::move(*r));
  } else if (auto* w = std::get_if<JobEvent::WorkFinished>(&event.value)) {
    co_await on_work_finished(s, std::move(*w));
  } else if (auto* c = std::get_if<JobEvent::EnginesChanged>(&event.value)) {
    on_engines_changed(s, std::move(*c));
  }
  if (kept) after_download(s, *kept);
  out.status = true;
}

}  // namespace vurn_core::lifecycle
