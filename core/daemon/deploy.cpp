// Outcomes of background work: download progress and ends, the engine worker's answers to
// reconcile and uninstall requests, model file removals and the engines' list.

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "core/daemon/agent.hpp"
#include "core/daemon/command_handling.hpp"
#include "core/lifecycle/pipeline_status.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/mod.hpp"

namespace vurn_core::daemon {

using runtime::Task;
using state::desired::PipelineKind;
using transport::messages::DeployProgress;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

// An event of an older download than the newest one started for its pipeline; current when no
// download is recorded for the pipeline.
bool is_superseded_download(const std::unordered_map<std::string, std::uint64_t>& generations,
                            const std::string& pipeline_id, std::uint64_t generation) {
  // A missing record counts as current, so an event is dropped only when a different generation is
  // known to have replaced it.
  auto it = generations.find(pipeline_id);
  return it != generations.end() && it->second != generation;
}

bool is_superseded(const DaemonState& st, const std::string& pipeline_id, std::uint64_t generation) {
  return is_superseded_download(st.downloads.deploy_generations, pipeline_id, generation);
}

// Ends a progress line left open on the terminal.
void finish_progress_line() {
  if (lifecycle::model_downloads::progress_line_open()) lifecycle::model_downloads::end_progress_line();
}

// The pipeline id of the transcriber that serves now, or none.
std::optional<std::string> serving_transcriber_id(const DaemonState& st) {
  const auto* t = state::desired::served_transcriber(st.desired.pipelines);
  return t ? std::optional(t->pipeline_id()) : std::nullopt;
}

using SpeechServing = std::optional<std::pair<std::string, std::uint16_t>>;

// The speech server's name and port while the "stt" engine runs and a transcriber serves.
SpeechServing speech_serving_endpoint(const DaemonState& st, const std::vector<status::EngineHealth>& engines) {
  // Both conditions are needed: a running engine without a serving transcriber has no name to
  // offer, and a transcriber without the engine has nothing listening.
  const bool stt_running =
      std::any_of(engines.begin(), engines.end(), [](const auto& h) { return h.kind == "stt" && h.running; });
  if (!stt_running) return std::nullopt;
  const auto* t = state::desired::served_transcriber(st.desired.pipelines);
  if (!t) return std::nullopt;
  auto port = state::desired::pipeline_port(t->pipeline);
  // The pipeline's own port comes first, then the environment variable, then 8003.
  return std::make_pair(state::desired::serving_alias(t->pipeline),
                        port.value_or(facts::env_port("TESSARYN_STT_BACKEND_PORT", 8003)));
}

// The held value is always replaced; the readers wake only when it changed.
bool replace_speech_serving_if_changed(SpeechServing& held, SpeechServing next) {
  // The comparison has to come before the move, which empties the new value.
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
  // The command id and the generation are carried over, so the failure path still answers the
  // command that started the download and still recognises an older download.
  return JobEvent{JobEvent::DownloadFailed{f->pipeline_id, "deploy cancelled", "deploy cancelled", f->cid, f->generation, true}};
}

std::string model_label(const DaemonState& st, const std::string& pipeline_id) {
  const auto* e = state::desired::desired_pipeline_by_id(st.desired, pipeline_id);
  return e ? e->pipeline.model_name() : pipeline_id;
}

// Keeps a smoothed rate in bytes per second. The first sample only sets the baseline. After that,
// with 4,000,000 held and 16,000,000 bytes arriving in 2 seconds, the new sample is 8,000,000 and
// the result 0.3 * 8,000,000 + 0.7 * 4,000,000 = 5,200,000.
void update_download_rate(DownloadProgressRecord& r, runtime::Instant now, std::uint64_t bytes) {
  if (!r.last_sample_at) {
    r.last_sample_at = now;
    r.last_sample_bytes = bytes;
    return;
  }
  const auto elapsed = now > *r.last_sample_at ? now - *r.last_sample_at : runtime::Duration::zero();
  const double secs = std::chrono::duration<double>(elapsed).count();
  // The baseline stays where it is, so samples that come in quick succession add up until a full
  // second has passed. This also keeps the division below away from zero.
  if (secs < 1.0) return;
  // A byte count that went down, as when a download starts over, gives a rate of 0 where the
  // unsigned subtraction would wrap to a huge number.
  const double instant = static_cast<double>(bytes > r.last_sample_bytes ? bytes - r.last_sample_bytes : 0) / secs;
  // A held rate of 0 means there is nothing to smooth yet, so the sample is taken as it is.
  r.bytes_per_sec = r.bytes_per_sec == 0.0 ? instant : 0.3 * instant + 0.7 * r.bytes_per_sec;
  r.last_sample_at = now;
  r.last_sample_bytes = bytes;
}

Task<void> publish_progress(Agent& a, const std::string& pipeline_id, DeployProgress p) {
  // The pipeline id becomes part of the key the message is published under, so an id that can't be
  // one is skipped without an error.
  if (!transport::zenoh::is_key_id(pipeline_id)) co_return;
  auto r = co_await transport::publish_deploy_progress(a.conn().transport, pipeline_id, p);
  (void)r;
}

// Saves the desired state on the blocking pool; the loop waits for it, so saves stay in order.
Task<Result<void, CoreError>> save_desired_off_loop(Agent& a) {
  // The save reads the live desired state through a reference, not a copy, so nothing may change
  // that state until the await returns.
  auto save = [&a] { return state::desired::save_desired_state(a.st().desired, a.ctx.root); };
  co_return co_await runtime::spawn_blocking(std::move(save));
}

Task<void> publish_status_of(Agent& a, const std::string& pipeline_id, transport::messages::ModelStatusMessage m) {
  if (!transport::zenoh::is_key_id(pipeline_id)) co_return;
  auto r = co_await transport::publish_model_status(a.conn().transport, pipeline_id, m);
  (void)r;
}

Task<void> on_progress(Agent& a, JobEvent::DownloadProgress e) {
  auto& st = a.st();
  // Checked before the record is touched, or a late event of an older download would overwrite the
  // newer one's bytes and rate.
  if (is_superseded(st, e.pipeline_id, e.generation)) co_return;
  auto& r = st.downloads.download_progress[e.pipeline_id];
  r.bytes_done = e.bytes_done;
  r.total_bytes = e.total_bytes.value_or(0);
  update_download_rate(r, a.clock.now(), r.bytes_done);
  // Without a total there is no percentage to report, but the byte count and the rate have already
  // been recorded.
  if (!e.total_bytes || *e.total_bytes == 0) co_return;
  // The cap at 255 keeps the value within 8 bits when more bytes arrive than were announced: 300
  // of 100 bytes gives 300, which is stored as 255.
  const auto pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(r.bytes_done * 100 / r.total_bytes, 255));
  // Progress goes out in steps of at least 5 points: after 10, 14 is held back and 15 is sent.
  // From 100 on the step no longer matters, so 100 is sent even right after 97, but not twice in a
  // row.
  const bool due = pct != r.last_reported_pct &&
                   (pct >= 100 || pct >= static_cast<std::uint8_t>(r.last_reported_pct + 5));
  if (!due) co_return;
  // Recorded before the publishing, whose outcome is ignored, so a percentage that couldn't be
  // sent is not tried again.
  r.last_reported_pct = pct;
  lifecycle::model_downloads::log_download_progress(model_label(st, e.pipeline_id), pct);
  co_await publish_progress(a, e.pipeline_id, DeployProgress{"downloading", pct, r.bytes_done, r.total_bytes});
}

Task<void> on_finished(Agent& a, JobEvent::DownloadFinished e) {
  auto& st = a.st();
  // An older download only answers its own command. The waiting commands, the progress record and
  // the desired state belong to the newer one and stay untouched.
  if (is_superseded(st, e.pipeline_id, e.generation)) {
    if (e.cid) co_await report_command_result(a, *e.cid, "completed", "model deployed");
    co_return;
  }
  finish_progress_line();
  LOG_INFO(kTarget, fmt::format("model installed: {}", model_label(st, e.pipeline_id)));
  std::vector<std::string> waiting;
  if (auto it = st.downloads.deploy_waiters.find(e.pipeline_id); it != st.downloads.deploy_waiters.end()) {
    // The waiting commands leave the map together with the download's entry and are answered last,
    // once the state has been saved and the statuses are out.
    waiting = std::move(it->second.waiting);
    st.downloads.deploy_waiters.erase(it);
  }
  st.downloads.download_failures.erase(e.pipeline_id);
  std::optional<DownloadProgressRecord> final_record;
  if (auto it = st.downloads.download_progress.find(e.pipeline_id); it != st.downloads.download_progress.end()) {
    // Copied before the erase, because the closing progress message still needs the byte counts.
    final_record = it->second;
    st.downloads.download_progress.erase(it);
  }
  // Must be read before the pipeline is marked installed, since that can change which transcriber
  // serves.
  const auto transcriber_before = serving_transcriber_id(st);
  if (auto* entry = state::desired::desired_pipeline_by_id(st.desired, e.pipeline_id)) entry->installed = true;
  refresh_serving_state(st);
  // A failed save is only logged: the model stays installed in memory and the commands are still
  // answered as completed.
  if (auto saved = co_await save_desired_off_loop(a); !saved) {
    LOG_ERROR(kTarget, "state persist failed", {"error", saved.error()});
  }
  co_await publish_progress(a, e.pipeline_id,
                            DeployProgress{"completed", 100, final_record ? final_record->bytes_done : 0,
                                           final_record ? final_record->total_bytes : 0});
  transport::messages::ModelStatusMessage installed;
  installed.installed = true;
  co_await publish_status_of(a, e.pipeline_id, installed);
  const auto transcriber_after = serving_transcriber_id(st);
  if (transcriber_before != transcriber_after) {
    // The transcriber that stopped serving and the one that took over both need a new status. If
    // none served before, the empty id is skipped and a single status goes out.
    for (const auto& id : {transcriber_before, transcriber_after}) {
      if (!id) continue;
      const auto* entry = state::desired::desired_pipeline_by_id(st.desired, *id);
      if (entry) co_await publish_status_of(a, *id, lifecycle::build_model_status(st.desired, *entry));
    }
  }
  if (e.cid) co_await report_command_result(a, *e.cid, "completed", "model deployed");
  for (const auto& cid : waiting) co_await report_command_result(a, cid, "completed", "model deployed");
}

Task<void> on_failed(Agent& a, JobEvent::DownloadFailed e) {
  auto& st = a.st();
  if (is_superseded(st, e.pipeline_id, e.generation)) {
    // The command is answered here because the newer download doesn't know its id.
    if (e.cid) co_await report_command_result(a, *e.cid, "failed", "deploy replaced by a newer one");
    co_return;
  }
  std::vector<std::string> waiting;
  if (auto it = st.downloads.deploy_waiters.find(e.pipeline_id); it != st.downloads.deploy_waiters.end()) {
    waiting = std::move(it->second.waiting);
    st.downloads.deploy_waiters.erase(it);
  }
  std::optional<DownloadProgressRecord> final_record;
  if (auto it = st.downloads.download_progress.find(e.pipeline_id); it != st.downloads.download_progress.end()) {
    final_record = it->second;
    st.downloads.download_progress.erase(it);
  }
  if (e.cancelled) {
    // A cancelled download is no failure, so an older failure text is removed too, and the last
    // known progress is closed with "cancelled".
    st.downloads.download_failures.erase(e.pipeline_id);
    DownloadProgressRecord r = final_record.value_or(DownloadProgressRecord{});
    co_await publish_progress(a, e.pipeline_id, DeployProgress{"cancelled", r.last_reported_pct, r.bytes_done, r.total_bytes});
  } else {
    // The detail is kept for the pipeline until a later download of it finishes or is cancelled,
    // while the commands get the error text.
    st.downloads.download_failures[e.pipeline_id] = e.failure_detail;
    LOG_WARN(kTarget, "download failed", {"pipeline_id", e.pipeline_id}, {"error", e.error});
  }
  const std::string text = e.cancelled ? std::string("deploy cancelled") : e.error;
  if (e.cid) co_await report_command_result(a, *e.cid, "failed", text);
  for (const auto& cid : waiting) co_await report_command_result(a, cid, "failed", text);
}

// The end of a job: answered when it has a command id, else logged when it failed.
struct BackgroundJob {
  std::string output;
  std::optional<std::string> cid;
  std::optional<std::string> error;  // the job failed
};

Task<void> finish_background_job(Agent& a, BackgroundJob job) {
  // Without a command id nobody waits for an answer, so the output of a successful job is dropped.
  if (!job.cid) {
    if (job.error) LOG_WARN(kTarget, "background job failed", {"error", *job.error});
    co_return;
  }
  if (job.error) {
    co_await report_command_result(a, *job.cid, "failed", *job.error);
  } else {
    co_await report_command_result(a, *job.cid, "completed", std::move(job.output));
  }
}

// Takes the id and the client by value, because it runs detached and may outlive the event and the
// client held in the state.
Task<void> report_uninstalled(std::string pipeline_id, ControlClientPtr client) {
  if (!client) co_return;
  auto r = co_await client->report_uninstalled(std::move(pipeline_id));
  if (!r) LOG_WARN(kTarget, "uninstalled report failed", {"error", r.error()});
}

Task<void> on_released(Agent& a, JobEvent::ModelReleased e) {
  auto& st = a.st();
  // Sent whatever happens to the file, since the pipeline is gone even when its file has to stay.
  runtime::spawn_detached(a.ex, report_uninstalled(e.pipeline_id, st.control_client));
  // An engine that didn't stop may still be using the file, so the removal ends here and the
  // command fails with the reason.
  if (e.stop_error) {
    BackgroundJob kept{e.output, e.cid, fmt::format("its engine didn't stop, so its file was kept: {}", *e.stop_error)};
    co_await finish_background_job(a, std::move(kept));
    co_return;
  }
  // Two pipelines can name the same model file. While a desired one still does, the file stays and
  // the command counts as completed.
  for (const auto& p : st.desired.pipelines) {
    if (p.pipeline.model_name() == e.model_file) {
      BackgroundJob shared{e.output, e.cid, std::nullopt};
      co_await finish_background_job(a, std::move(shared));
      co_return;
    }
  }
  auto target = lifecycle::model_downloads::model_download_target(st.downloads.model_jobs, e.model_file);
  // The removal reports its end through the events channel, so without one it is refused, just as
  // when the file has no valid target.
  if (!target || !st.downloads.model_jobs.events) {
    BackgroundJob refused{e.output, e.cid,
                          target ? std::string("model files can't be removed now") : target.error().text()};
    co_await finish_background_job(a, std::move(refused));
    co_return;
  }
  // The change permit is held until the files are dealt with.
  runtime::spawn_detached(a.ex, lifecycle::model_downloads::run_model_file_removal(std::move(*target), e.output, e.cid,
                                                                        std::move(e.permit), *st.downloads.model_jobs.events));
}

// When the work that failed was meant to start a pipeline, the desired state is taken back to not
// running, so it doesn't go on claiming an engine that never came up. The command is answered in
// either case.
Task<void> on_work_finished(Agent& a, JobEvent::WorkFinished e) {
  auto& st = a.st();
  if (e.error && e.started_pipeline) {
    auto* entry = state::desired::desired_pipeline_by_id(st.desired, *e.started_pipeline);
    if (entry && entry->running) {
      entry->running = false;
      // Built before the save, so the pointer to the entry isn't used again after a wait.
      auto status = lifecycle::build_model_status(st.desired, *entry);
      LOG_WARN(kTarget, "inference did not start", {"pipeline_id", *e.started_pipeline});
      if (auto saved = co_await save_desired_off_loop(a); !saved) {
        LOG_ERROR(kTarget, "state persist failed", {"error", saved.error()});
      }
      co_await publish_status_of(a, *e.started_pipeline, std::move(status));
      // Asked for only after the corrected state is in place, so the engines are brought in line
      // with that and not with the failed start.
      a.request_reconcile();
    }
  }
  BackgroundJob done{std::move(e.output), std::move(e.cid), std::move(e.error)};
  co_await finish_background_job(a, std::move(done));
}

void on_engines_changed(Agent& a, JobEvent::EnginesChanged e) {
  auto& st = a.st();
  st.engine_statuses = std::move(e.engines);
  // Worked out from the list just stored, so the line above must stay first; the event's own list
  // has been moved from.
  auto speech = speech_serving_endpoint(st, st.engine_statuses);
  st.speech_serving_tx.send_if_modified(
      [&](SpeechServing& held) { return replace_speech_serving_if_changed(held, std::move(speech)); });
  refresh_serving_state(st);
}

// After a finished download: the engine worker is told of the installed pipeline.
Task<void> after_download(Agent& a, const state::desired::PipelineEntry& kept) {
  auto& st = a.st();
  const auto kind = kept.pipeline.kind();
  // The classifiers and the backup pipelines below get a full reconcile, while the other kinds
  // only need a nudge that names their kind.
  if (kind == PipelineKind::ImageClassifier || kind == PipelineKind::AudioClassifier) {
    a.request_reconcile();
    co_return;
  }
  if (state::desired::backup_pipeline_ids(st.desired).contains(kept.pipeline_id())) {
    a.request_reconcile();
    co_await a.refresh_routing_policy(false);
    // Looked up again because the desired state may have changed during the routing refresh; the
    // copy passed in would give an outdated status.
    if (const auto* entry = state::desired::desired_pipeline_by_id(st.desired, kept.pipeline_id())) {
      co_await publish_status_of(a, kept.pipeline_id(), lifecycle::build_model_status(st.desired, *entry));
    }
    co_return;
  }
  (void)send_reconcile_request(a.reconcile_tx(),
                               ReconcileRequest{ReconcileRequest::PipelineKindNudge{std::string(state::desired::kind_text(kind))}});
}

}  // namespace

// Carries one event through its handler and then does the work that follows from it. The cancel
// check comes first, so a finished download whose pipeline was removed takes the failure path; if
// it is also an older download, its command hears that a newer one replaced it.
Task<void> run_deploy_step(Agent& a, JobEvent event) {
  auto& st = a.st();
  event = cancel_if_pipeline_gone(std::move(event), st.desired.pipelines);
  std::optional<state::desired::PipelineEntry> kept;
  if (auto* f = std::get_if<JobEvent::DownloadFinished>(&event.value)) {
    if (!is_superseded(st, f->pipeline_id, f->generation)) {
      // The entry is copied before the handler consumes the event. It stays empty for an older
      // download or a removed pipeline, and then the engine worker is not told.
      if (const auto* e = state::desired::desired_pipeline_by_id(st.desired, f->pipeline_id)) kept = *e;
    }
  }
  const bool engines_changed = std::holds_alternative<JobEvent::EnginesChanged>(event.value);
  if (auto* p = std::get_if<JobEvent::DownloadProgress>(&event.value)) {
    co_await on_progress(a, std::move(*p));
  } else if (auto* f = std::get_if<JobEvent::DownloadFinished>(&event.value)) {
    co_await on_finished(a, std::move(*f));
  } else if (auto* d = std::get_if<JobEvent::DownloadFailed>(&event.value)) {
    co_await on_failed(a, std::move(*d));
  } else if (auto* r = std::get_if<JobEvent::ModelReleased>(&event.value)) {
    co_await on_released(a, std::move(*r));
  } else if (auto* w = std::get_if<JobEvent::WorkFinished>(&event.value)) {
    co_await on_work_finished(a, std::move(*w));
  } else if (auto* c = std::get_if<JobEvent::EnginesChanged>(&event.value)) {
    on_engines_changed(a, std::move(*c));
  }
  if (engines_changed) co_await refresh_model_load_states(a, false);
  // Runs after the handler, so the entry is already marked installed when the engine worker is
  // asked to act on it.
  if (kept) co_await after_download(a, *kept);
  // The status follows each event, including those a handler ignored as outdated.
  a.publish_status();
}

}  // namespace vurn_core::daemon
