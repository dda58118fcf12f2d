/*
 * Applies one Brennix command to the desired state and describes the result: status messages, an
 * output text and at most one follow-up for the caller to carry out. fold_command notes the
 * backups and the serving transcriber, runs the command's branch, then reports pipelines whose
 * backup or transcriber role changed as a side effect. It edits the state in place, so
 * fold_and_save_desired_state runs it on a copy and hands that copy back only once it is saved.
 * Settings received at registration take the same path as an agent config update.
 */
#include "core/daemon/fold.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/lifecycle/pipeline_status.hpp"
#include "core/foundation/log.hpp"
#include "core/routing/agent_routing.hpp"

namespace vurn_core::daemon::fold {

namespace desired = state::desired;
namespace session = state::session;

using desired::DesiredState;
using desired::Pipeline;
using desired::PipelineEntry;
using desired::PipelineKind;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

CoreError refuse(std::string message) { return CoreError::invalid_command(std::move(message)); }

// Deploys, config updates and inference starts refuse these kinds, while stopping and uninstalling
// treat them as permanently serving.
bool is_classifier(PipelineKind k) {
  return k == PipelineKind::ImageClassifier || k == PipelineKind::AudioClassifier;
}

// The first language-model pipeline other than `id` that has serving under `alias`.
const PipelineEntry* other_pipeline_with_alias(const std::vector<PipelineEntry>& pipelines, std::string_view id,
                                               std::string_view alias) {
  for (const auto& e : pipelines) {
    if (e.pipeline.kind() != PipelineKind::LanguageModel || !e.pipeline.has_serving()) continue;
    // Skipping the pipeline's own entry lets it be updated or served again under the alias it
    // already holds.
    if (e.pipeline_id() == id) continue;
    if (desired::serving_alias(e.pipeline) == alias) return &e;
  }
  return nullptr;
}

// Turns a failed lookup into a refusal. Callers write through the returned pointer to change `d`,
// so it must not be used after pipelines are added or removed.
Result<PipelineEntry*, CoreError> find_pipeline_by_id(DesiredState& d, std::string_view id) {
  auto* e = desired::desired_pipeline_by_id(d, id);
  if (e == nullptr) return fail(refuse(fmt::format("unknown pipeline {}", id)));
  return e;
}

// An unknown id gives an empty message, so callers check that the pipeline still exists first.
ModelStatusMessage full_status(const DesiredState& d, std::string_view id, const desired::ServingPorts& ports) {
  const auto* e = desired::desired_pipeline_by_id(d, id);
  return e ? lifecycle::build_model_status(d, *e, ports) : ModelStatusMessage{};
}

// Maps pipeline id to backup name; backups without an entry are left out. The strings are copies,
// so a map taken before a command can still be compared after the pipelines have changed.
std::map<std::string, std::string> backup_pairs(const DesiredState& d) {
  std::map<std::string, std::string> out;
  for (const auto& b : desired::backup_serving_names(d)) {
    if (b.entry) out.emplace(b.entry->pipeline_id(), b.name);
  }
  return out;
}

// Returns a copy of the id rather than the entry, because the value taken before a command must
// outlive changes to the pipeline list.
std::optional<std::string> serving_transcriber_id(const DesiredState& d) {
  const auto* t = desired::served_transcriber(d.pipelines);
  if (!t) return std::nullopt;
  return t->pipeline_id();
}

// A start or stop of a pipeline's model: its running flag in the status, then a reconcile.
void note_running(CommandOutcome& out, std::string_view id, bool running, const char* output) {
  ModelStatusMessage m;
  m.running = running;
  // The fold starts no process, so this is a constant and not a real process id; on a stop the
  // field stays unset.
  if (running) m.pid = 1;
  out.model_statuses.emplace_back(id, m);
  out.output = output;
  out.follow_up = FollowUp{FollowUp::Reconcile{}};
}

bool has_status_for(const CommandOutcome& out, std::string_view id) {
  return std::any_of(out.model_statuses.begin(), out.model_statuses.end(),
                     [&](const auto& s) { return s.first == id; });
}

// Two kinds of refusal differ here: a bad interval fails the command before `d` is touched, while
// refused routing is recorded and the other settings still apply.
Result<CommandOutcome, CoreError> fold_agent_config(DesiredState& d, const json::Value& config) {
  auto routing = routing::read_agent_routing(config);
  // The interval first: a bad one refuses the whole document.
  std::optional<std::uint64_t> interval;
  // A missing or null interval is no error and leaves the stored one as it is.
  if (const auto* v = config.is_object() ? config.pointer("/telemetry/interval_seconds") : nullptr;
      v != nullptr && !v->is_null()) {
    if (!v->is_u64()) return fail(refuse("telemetry.interval_seconds must be a non-negative integer"));
    interval = v->as_u64();
  }
  CommandOutcome out;
  // The old route and policy stay in force. The command still succeeds, with the reason in
  // `failure`, so the refusal is saved along with the rest of the state.
  if (routing.refusal) {
    d.routing_refused = routing.refusal;
    out.failure = routing.refusal->reason;
  } else {
    if (routing.route) d.routing = *routing.route;
    if (routing.policy_given) d.routing_policy = routing.policy;
    // A document that carries neither a route nor a policy leaves an earlier refusal standing.
    if (routing.route || routing.policy_given) d.routing_refused.reset();
  }
  if (interval) d.telemetry_interval_secs = interval;
  // A missing or non-boolean flag reads as false, so a document that leaves one out switches that
  // feature off, unlike the interval, which is kept.
  auto flag = [&](std::string_view ptr) {
    const auto* v = config.is_object() ? config.pointer(ptr) : nullptr;
    return v != nullptr && v->is_bool() && v->as_bool();
  };
  d.peer_serving_enabled = flag("/peer_serving/enabled");
  d.analytics_enabled = flag("/analytics/enabled");
  // Cleared first so that a missing or unusable generation ends up empty instead of keeping the
  // previous document's value.
  d.analytics_generation.reset();
  if (const auto* g = config.is_object() ? config.pointer("/analytics/generation") : nullptr; g && g->is_u64()) {
    d.analytics_generation = g->as_u64();
  }
  out.output = "agent config updated";
  out.agent_config = config;
  return out;
}

}  // namespace

// Succeeds at once for configs that are not language models or have no serving part, since only
// served language models compete for an alias.
Result<void, CoreError> check_alias_clash(const std::vector<PipelineEntry>& pipelines, const Pipeline& config) {
  if (config.kind() != PipelineKind::LanguageModel || !config.has_serving()) return {};
  const auto alias = desired::serving_alias(config);
  if (const auto* other = other_pipeline_with_alias(pipelines, config.pipeline_id(), alias)) {
    return fail(refuse(fmt::format("serving alias '{}' is already served by language-model pipeline {}", alias,
                                   other->pipeline_id())));
  }
  return {};
}

// Checks a new config against the stored pipeline and puts it in place, for both model starts and
// updates. Returns the entry so the caller can go on to set its running flag.
Result<PipelineEntry*, CoreError> check_pipeline_update(DesiredState& d, std::string_view id, const Pipeline& config) {
  if (config.pipeline_id() != id) return fail(refuse("config pipeline_id != pipeline_id"));
  if (!is_plain_model_name(config.model_name())) {
    return fail(refuse(fmt::format("unsafe model_name: {}", config.model_name())));
  }
  if (is_classifier(config.kind())) return fail(refuse("this build has no classifier support"));
  if (auto r = check_alias_clash(d.pipelines, config); !r) return fail(std::move(r).error());
  // Happens before the last two checks, so a refusal below leaves the id already erased from
  // `stopped`; the caller must then discard `d`.
  d.stopped.erase(std::string(id));
  auto found = find_pipeline_by_id(d, id);
  if (!found) return found;
  PipelineEntry* e = *found;
  // Only a deploy asks for a download. The commands that come through here just reconcile, so
  // nothing would fetch a model under a new name.
  if (e->pipeline.model_name() != config.model_name()) {
    return fail(refuse("model_name cannot change on an existing pipeline; redeploy to change the model"));
  }
  // Replaces the config alone; the entry's installed and running flags carry over.
  e->pipeline = config;
  return e;
}

namespace {

// A deploy: a new pipeline, whose model download follows.
Result<void, CoreError> fold_deploy(DesiredState& d, const BrennixCommand::Deploy& cmd, CommandOutcome& out) {
  // All checks come before the upsert, so a refused deploy leaves `d` unchanged.
  if (is_classifier(cmd.config.kind())) return fail(refuse("this build has no classifier support"));
  if (!is_plain_model_name(cmd.config.model_name())) {
    return fail(refuse(fmt::format("unsafe model_name: {}", cmd.config.model_name())));
  }
  if (cmd.config.pipeline_id() != cmd.pipeline_id) return fail(refuse("config pipeline_id != pipeline_id"));
  if (cmd.config.model_name() != cmd.model_name) return fail(refuse("config model_name != model_name"));
  if (auto r = check_alias_clash(d.pipelines, cmd.config); !r) return fail(std::move(r).error());
  desired::upsert_pipeline(d, PipelineEntry{cmd.config, false, false});
  out.follow_up = FollowUp{FollowUp::StartDownload{cmd.pipeline_id}};
  return {};
}

// Serving started for an installed pipeline under the name Brennix gives it (a language model's
// name must be its own).
Result<void, CoreError> fold_start_serving(DesiredState& d, const BrennixCommand::StartServingCmd& cmd,
                                           const desired::ServingPorts& ports, CommandOutcome& out) {
  auto e = find_pipeline_by_id(d, cmd.pipeline_id);
  if (!e) return fail(std::move(e).error());
  if ((*e)->pipeline.kind() == PipelineKind::LanguageModel) {
    // Compares the name given in the command, not the one in the stored config, because that is
    // the alias about to be taken.
    if (const auto* other = other_pipeline_with_alias(d.pipelines, cmd.pipeline_id, cmd.model_display_name)) {
      return fail(refuse(fmt::format("serving alias '{}' is already served by language-model pipeline {}",
                                     cmd.model_display_name, other->pipeline_id())));
    }
  }
  if (!(*e)->installed) return fail(refuse(fmt::format("pipeline {} is not installed", cmd.pipeline_id)));
  desired::start_serving_pipeline(d, cmd.pipeline_id, cmd.model_display_name);
  // Looked up again after the change, so the message describes the state as it now stands.
  const auto* entry = desired::desired_pipeline_by_id(d, cmd.pipeline_id);
  ModelStatusMessage m;
  // Accepting the command doesn't mean the pipeline serves: if transcriber A is being served and B
  // is told to start, B's message says serving false, without alias or port, and the output names
  // A.
  const bool served = desired::pipeline_is_served(d, *entry);
  m.serving = served;
  if (served) {
    m.serving_alias = desired::serving_alias(entry->pipeline);
    m.serving_port = desired::pipeline_port(entry->pipeline, ports);
    m.pid = 1;
    m.serving_pid = 1;
  }
  out.model_statuses.emplace_back(cmd.pipeline_id, m);
  const auto* transcriber = desired::served_transcriber(d.pipelines);
  if (transcriber == nullptr || served) {
    out.output = "serving started";
  } else {
    out.output = fmt::format("set to serve; speech-to-text serves one model at a time, and {} serves now",
                             desired::serving_alias(transcriber->pipeline));
  }
  out.follow_up = FollowUp{FollowUp::Reconcile{}};
  return {};
}

// An uninstall: the pipeline (refused while it serves, unless forced) or, for a pipeline the
// agent does not know, the file Brennix names; the file's removal follows.
Result<void, CoreError> fold_uninstall(DesiredState& d, const BrennixCommand::Uninstall& cmd,
                                       CommandOutcome& out) {
  std::string file;
  if (const auto* e = desired::desired_pipeline_by_id(d, cmd.pipeline_id)) {
    // Classifiers count as serving even without a serving part, so removing one always needs
    // force_stop.
    if ((is_classifier(e->pipeline.kind()) || e->pipeline.has_serving()) && !cmd.force_stop) {
      return fail(refuse(fmt::format("pipeline {} is serving; retry with force_stop", cmd.pipeline_id)));
    }
    // Copied before the removal, which ends the life of the entry `e` points to.
    file = e->pipeline.model_name();
    desired::remove_pipeline(d, cmd.pipeline_id);
  } else {
    if (!cmd.filename_on_server) return fail(refuse(fmt::format("unknown pipeline {}", cmd.pipeline_id)));
    file = *cmd.filename_on_server;
    // Appended only when absent: "m" with ".bin" becomes "m.bin", while "m.bin" stays as it is.
    // The extension is added as given, with no dot put in.
    if (cmd.file_extension && !file.ends_with(*cmd.file_extension)) file += *cmd.file_extension;
  }
  // Both branches pass through this check because the name goes on to the file removal, and in the
  // second branch it comes straight from the command.
  if (!is_plain_model_name(file)) return fail(refuse(fmt::format("unsafe model_name: {}", file)));
  ModelStatusMessage m;
  m.installed = false;
  m.running = false;
  m.serving = false;
  out.model_statuses.emplace_back(cmd.pipeline_id, m);
  out.output = "model uninstalled";
  out.follow_up = FollowUp{FollowUp::Uninstall{cmd.pipeline_id, file}};
  return {};
}

// Backup changes, each pipeline id once, in ascending order.
void note_backup_changes(const DesiredState& d, const std::map<std::string, std::string>& backups_before,
                         const desired::ServingPorts& ports, CommandOutcome& out) {
  const auto backups_after = backup_pairs(d);
  std::vector<std::string> changed;
  // With A:x and B:y before and B:z and C:w after, this loop collects A (gone) and B (renamed),
  // and the next one adds C.
  for (const auto& [id, name] : backups_before) {
    auto it = backups_after.find(id);
    if (it == backups_after.end() || it->second != name) changed.push_back(id);
  }
  for (const auto& [id, name] : backups_after) {
    if (!backups_before.contains(id)) changed.push_back(id);
  }
  // Each loop yields ascending ids, but their concatenation need not be: B before and A after
  // gives B, A.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (const auto& id : changed) {
    // An uninstalled or cancelled pipeline may have been a backup; it no longer has a state to
    // report.
    if (!desired::desired_pipeline_by_id(d, id)) continue;
    auto full = full_status(d, id, ports);
    auto held = std::find_if(out.model_statuses.begin(), out.model_statuses.end(),
                             [&](const auto& s) { return s.first == id; });
    // Fills only the fields the command's own message left empty, so what the command reported
    // wins and the pipeline doesn't get a second message.
    if (held != out.model_statuses.end()) {
      if (!held->second.backup) held->second.backup = full.backup;
      if (!held->second.serving_alias) held->second.serving_alias = full.serving_alias;
    } else {
      out.model_statuses.emplace_back(id, std::move(full));
    }
  }
  // There is a single follow-up slot, and a download or uninstall already in it must not be
  // overwritten.
  if (!changed.empty() && !out.follow_up) out.follow_up = FollowUp{FollowUp::Reconcile{}};
}

// A change of the serving transcriber: the previous one, then the new one.
void note_transcriber_change(const DesiredState& d, const std::optional<std::string>& transcriber_before,
                             const desired::ServingPorts& ports, CommandOutcome& out) {
  const auto transcriber_after = serving_transcriber_id(d);
  if (transcriber_before != transcriber_after) {
    for (const auto& id : {transcriber_before, transcriber_after}) {
      // Skips a transcriber that was removed or already has a message. After serving stops on A
      // and B takes over, A keeps the command's message and B gets a full status.
      if (!id || !desired::desired_pipeline_by_id(d, *id) || has_status_for(out, *id)) continue;
      out.model_statuses.emplace_back(*id, full_status(d, *id, ports));
    }
  }
}

}  // namespace

// A refusal can leave `d` partly changed, for example when an uninstall fails its name check after
// the pipeline was removed, so pass a copy that can be thrown away.
Result<CommandOutcome, CoreError> fold_command(DesiredState& d, const BrennixCommand& command,
                                               const desired::ServingPorts& ports) {
  using C = BrennixCommand;
  // Both snapshots must be taken before any branch runs, as the comparisons at the end depend on
  // them.
  const auto backups_before = backup_pairs(d);
  const auto transcriber_before = serving_transcriber_id(d);
  CommandOutcome out;

  if (const auto* c = std::get_if<C::Deploy>(&command.value)) {
    if (auto r = fold_deploy(d, *c, out); !r) return fail(std::move(r).error());
  } else if (const auto* c = std::get_if<C::CancelDeploy>(&command.value)) {
    // Only a pipeline that isn't installed yet is dropped; an installed one survives a late
    // cancel. The cancel goes out either way, even for an unknown id.
    if (const auto* e = desired::desired_pipeline_by_id(d, c->pipeline_id); e && !e->installed) {
      desired::remove_pipeline(d, c->pipeline_id);
    }
    out.output = "deploy cancelled";
    out.follow_up = FollowUp{FollowUp::CancelDownload{c->pipeline_id}};
  } else if (const auto* c = std::get_if<C::StartModel>(&command.value)) {
    auto e = check_pipeline_update(d, c->pipeline_id, c->config);
    if (!e) return fail(std::move(e).error());
    (*e)->running = true;
    note_running(out, c->pipeline_id, true, "model started");
  } else if (const auto* c = std::get_if<C::StartInference>(&command.value)) {
    auto e = find_pipeline_by_id(d, c->pipeline_id);
    if (!e) return fail(std::move(e).error());
    if (is_classifier((*e)->pipeline.kind())) return fail(refuse("this build has no classifier support"));
    (*e)->running = true;
    note_running(out, c->pipeline_id, true, "inference started");
  } else if (const auto* c = std::get_if<C::StopInference>(&command.value)) {
    auto e = find_pipeline_by_id(d, c->pipeline_id);
    if (!e) return fail(std::move(e).error());
    (*e)->running = false;
    note_running(out, c->pipeline_id, false, "inference stopped");
  } else if (const auto* c = std::get_if<C::StartServingCmd>(&command.value)) {
    if (auto r = fold_start_serving(d, *c, ports, out); !r) return fail(std::move(r).error());
  } else if (const auto* c = std::get_if<C::StopServing>(&command.value)) {
    auto e = find_pipeline_by_id(d, c->pipeline_id);
    if (!e) return fail(std::move(e).error());
    if (is_classifier((*e)->pipeline.kind())) {
      return fail(refuse("classifier pipelines are resident and cannot be unserved"));
    }
    desired::stop_serving_pipeline(d, c->pipeline_id);
    ModelStatusMessage m;
    m.serving = false;
    out.model_statuses.emplace_back(c->pipeline_id, m);
    out.output = "serving stopped";
    out.follow_up = FollowUp{FollowUp::Reconcile{}};
  } else if (const auto* c = std::get_if<C::Uninstall>(&command.value)) {
    if (auto r = fold_uninstall(d, *c, out); !r) return fail(std::move(r).error());
  } else if (const auto* c = std::get_if<C::UpdatePipeline>(&command.value)) {
    // Adds no status of its own; messages come only from the backup and transcriber comparisons
    // below.
    auto e = check_pipeline_update(d, c->pipeline_id, c->config);
    if (!e) return fail(std::move(e).error());
    out.output = "pipeline updated";
    out.follow_up = FollowUp{FollowUp::Reconcile{}};
  } else if (std::holds_alternative<C::Status>(command.value)) {
    for (const auto& e : d.pipelines)
      out.model_statuses.emplace_back(e.pipeline_id(), lifecycle::build_model_status(d, e, ports));
    out.output = "status reported";
  } else if (std::holds_alternative<C::UpdateAgent>(command.value)) {
    return fail(CoreError::other("UPDATE_AGENT is handled outside the fold"));
  } else {
    // Takes whatever alternative is left, so a new command type needs its own branch above, or
    // std::get throws here.
    auto r = fold_agent_config(d, std::get<C::UpdateAgentConfig>(command.value).agent_config);
    if (!r) return r;
    out = std::move(*r);
  }

  // Backups go first, so a pipeline that changed in both roles already has a message when the
  // transcriber step looks for one.
  note_backup_changes(d, backups_before, ports, out);
  note_transcriber_change(d, transcriber_before, ports, out);
  return out;
}

Result<std::pair<DesiredState, CommandOutcome>, CoreError> fold_and_save_desired_state(
    const DesiredState& current, const BrennixCommand& command, const std::filesystem::path& root,
    const desired::ServingPorts& ports) {
  // `current` is never modified, so after a refusal or a failed save the caller still holds a
  // valid state.
  DesiredState copy = current;
  auto outcome = fold_command(copy, command, ports);
  if (!outcome) return fail(std::move(outcome).error());
  // Saving comes before the return, so a caller never acts on a state or follow-up that didn't
  // reach the disk.
  if (auto saved = desired::save_desired_state(copy, root); !saved) {
    LOG_ERROR(kTarget, "state persist failed", {"error", saved.error()});
    return fail(CoreError::other(fmt::format("state persist failed: {}", saved.error().text())));
  }
  return std::make_pair(std::move(copy), std::move(*outcome));
}

std::optional<DesiredState> apply_registration_settings(const std::filesystem::path& root,
                                                        session::Session& session, const DesiredState& current,
                                                        const desired::ServingPorts& ports) {
  // An empty result means the caller keeps `current`, either because there were no settings or
  // because they could not be applied.
  if (!session.first_config) return std::nullopt;
  json::Value settings = std::move(*session.first_config);
  // Moving the value out leaves the optional engaged, so it must be reset explicitly. This happens
  // before the fold, so refused settings are dropped too and not tried again.
  session.first_config.reset();
  std::optional<DesiredState> result;
  BrennixCommand command{BrennixCommand::UpdateAgentConfig{{std::move(settings)}}};
  auto applied = fold_and_save_desired_state(current, command, root, ports);
  if (!applied) {
    LOG_WARN(kTarget, "settings sent at registration not applied", {"reason", applied.error()});
  } else {
    // Refused routing doesn't undo the other settings, so the new state is still returned.
    if (applied->second.failure) {
      LOG_WARN(kTarget, "the routing sent at registration was refused", {"error", *applied->second.failure});
    }
    LOG_INFO(kTarget, "settings sent at registration applied");
    result = std::move(applied->first);
  }
  // Written after the desired state is saved: a stop between the two makes the settings apply
  // twice rather than get lost.
  if (auto w = session::write_session(session, root); !w) {
    LOG_WARN(kTarget, "session save failed; the registration's settings apply again next time", {"error", w.error()});
  }
  return result;
}

}  // namespace vurn_core::daemon::fold
