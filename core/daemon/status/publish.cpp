#include "core/daemon/status/publish.hpp"
#include "core/serve/context.hpp"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/lifecycle/model_runtime.hpp"
#include "core/policy/providers.hpp"
#include "core/routing/describe.hpp"
#include "core/status/app_serving.hpp"
#include "core/status/ipc/messages.hpp"
#include "core/status/json.hpp"
#include "core/telemetry/health.hpp"

namespace vurn_core::daemon::status {

using vurn_core::status::DeviceView;
using vurn_core::status::ModelState;
using vurn_core::status::Phase;
using vurn_core::status::ProgressView;
using vurn_core::status::RouteStep;
using vurn_core::status::StepState;
using vurn_core::status::to_pretty_json;
using state::model_settings::ModelSettings;

namespace {

namespace desired = state::desired;
using desired::PipelineEntry;
using desired::PipelineKind;
using policy::BackupDestination;
using policy::Destination;

std::uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

bool is_served_language_model_entry(const PipelineEntry& e) {
  return e.installed && e.pipeline.kind() == PipelineKind::LanguageModel && e.pipeline.has_serving();
}

ProgressView progress_of(const DownloadProgressRecord& d) {
  ProgressView p{"downloading", d.last_reported_pct, std::nullopt, std::nullopt};
  if (d.bytes_per_sec >= 1.0) {
    p.bytes_per_sec = saturating_u64(std::round(d.bytes_per_sec / 100000.0) * 100000.0);
    if (d.total_bytes > d.bytes_done) {
      const double left = static_cast<double>(d.total_bytes - d.bytes_done);
      p.eta_secs = saturating_u64(std::ceil(left / d.bytes_per_sec / 5.0) * 5.0);
    }
  }
  return p;
}

// The destination that serves requests while no model serves here, as its display text.
std::optional<std::string> serving_via_text(const desired::DesiredState& d) {
  auto summary = routing::route_summary(d.routing, d.routing_policy ? &*d.routing_policy : nullptr);
  if (!summary) return std::nullopt;
  return routing::describe_route(*summary);
}

RouteStep cloud_step(const std::string& provider, const std::string& model) {
  RouteStep s;
  s.kind = "cloud";
  s.model = model;
  s.provider = std::string(policy::cloud_provider_display_name(provider));
  return s;
}

RouteStep peer_step(std::optional<std::string> model, std::optional<std::string> endpoint) {
  RouteStep s;
  s.kind = "peer";
  s.model = std::move(model);
  s.endpoint = std::move(endpoint);
  return s;
}

RouteStep destination_step(const Destination& dest, const desired::DesiredState& d) {
  if (const auto* k = std::get_if<Destination::Key>(&dest.value)) return cloud_step(k->provider, k->model);
  if (const auto* p = std::get_if<Destination::Peer>(&dest.value)) {
    return peer_step(p->model.empty() ? std::nullopt : std::optional<std::string>(p->model), p->endpoint);
  }
  RouteStep s;
  s.kind = "local";
  const PipelineEntry* only = nullptr;
  int count = 0;
  for (const auto& e : d.pipelines) {
    if (is_served_language_model_entry(e)) {
      only = &e;
      ++count;
    }
  }
  if (count == 1) s.model = desired::serving_alias(only->pipeline);
  return s;
}

}  // namespace

BackupAliases backup_alias_index(const desired::DesiredState& d) {
  BackupAliases out;
  for (const auto& b : desired::backup_serving_names(d)) out.emplace(b.entry->pipeline_id(), b.name);
  return out;
}

namespace {

// A model being replaced is named by the name it served under; the engine's state is the old
// file's, which serves nothing now.
void mark_replacing(ModelView& v, std::string alias) {
  v.replacing = true;
  v.alias = std::move(alias);
  v.state.reset();
  v.state_since.reset();
  v.load_error.reset();
  v.load_cause.reset();
}

}  // namespace

ModelView build_model_view(const PipelineEntry& entry, const StatusInputs& st, const BackupAliases& backups,
                           const std::filesystem::path& root, const desired::ServingPorts& ports) {
  const auto& p = entry.pipeline;
  const std::string& id = p.pipeline_id();
  const PipelineKind kind = p.kind();
  const bool serves_now = desired::pipeline_is_served(st.desired, entry);
  const auto backup = backups.find(id);
  const bool is_backup = backup != backups.end();
  const bool served_lm = kind == PipelineKind::LanguageModel && (serves_now || is_backup);

  ModelView v;
  v.pipeline_id = id;
  v.model_name = p.model_name();
  if (auto n = st.catalogue.names.find(id); n != st.catalogue.names.end()) v.display_name = n->second;
  if (serves_now) {
    v.alias = desired::serving_alias(p);
  } else if (is_backup) {
    v.alias = backup->second;
  } else if (auto s = st.desired.stopped.find(id); s != st.desired.stopped.end()) {
    v.alias = s->second.alias;
  }
  v.installed = entry.installed;
  v.serving = serves_now;
  if (serves_now) {
    if (kind == PipelineKind::LanguageModel) {
      v.port = ports.serve;
    } else if (const auto* t = std::get_if<desired::Pipeline::AudioTranscriber>(&p.value)) {
      v.port = (t->serving && t->serving->port) ? *t->serving->port : ports.transcriber;
    }
  }
  const auto dl = st.models.downloads.download_progress.find(id);
  if (dl != st.models.downloads.download_progress.end()) v.progress = progress_of(dl->second);

  if (v.alias) {
    const lifecycle::RunningModel running = lifecycle::running_model(st.models, *v.alias);
    v.context = running.context;
    v.tools = running.tools;
    for (const auto& e : st.models.engine_statuses) {
      if (auto b = e.budgets.find(*v.alias); b != e.budgets.end()) {
        v.context_budget = b->second;
        break;
      }
    }
  }
  if (const auto* lm = std::get_if<desired::Pipeline::LanguageModel>(&p.value)) {
    auto ms = st.model_settings.find(id);
    if (ms != st.model_settings.end() && ms->second.context) {
      v.context_source = "device";
    } else if (lm->engine.n_ctx) {
      v.context_source = "control";
    } else {
      v.context_source = "auto";
    }
    v.settings = ms != st.model_settings.end() ? ms->second : ModelSettings{};
  }
  if (entry.installed) v.size_bytes = file_length(models_dir(root) / p.model_name());

  const auto ls = st.models.runtime.load_states.find(id);
  if (ls != st.models.runtime.load_states.end()) {
    const auto& le = ls->second;
    v.state = le.state;
    // Masked and clipped as Brennix gets it: the engine's own words may hold a path or a key.
    if (le.load_error) {
      v.load_error = lifecycle::model_runtime::clean_load_error(*le.load_error);
      if (le.load_cause == engines::FailureCause::ModelStore) v.load_cause = le.load_cause;
    }
    v.state_since = le.since;
    if (served_lm && le.state == ModelState::Loading) {
      // Load times are kept under the name the model is served under.
      if (auto t = st.models.runtime.load_times.find(le.alias); t != st.models.runtime.load_times.end()) {
        v.load_expected_secs = t->second;
      }
    }
    if (served_lm && le.state == ModelState::Loaded) {
      if (auto g = st.models.runtime.gpu_layers.find(le.alias); g != st.models.runtime.gpu_layers.end()) {
        v.layers_on_gpu = g->second.on_gpu;
        v.layers = g->second.total;
      }
    }
  } else if (served_lm) {
    v.state = ModelState::Starting;
  }
  // Another account's program on the model's port answers whatever the engine says of the model:
  // it isn't shown as loaded (or on its way), and the person is told who holds the port.
  if (served_lm && v.alias && st.serving.engines &&
      (v.state == ModelState::Starting || v.state == ModelState::Loading || v.state == ModelState::Loaded)) {
    if (auto held = st.serving.engines->model_port_held_by_another_account(*v.alias)) {
      v.state = ModelState::Failed;
      v.load_error = std::move(*held);
      v.layers_on_gpu.reset();
      v.layers.reset();
      v.load_expected_secs.reset();
    }
  }
  if (kind == PipelineKind::ImageClassifier || kind == PipelineKind::AudioClassifier) v.inference = entry.running;
  if (!entry.installed && dl == st.models.downloads.download_progress.end()) {
    if (auto f = st.models.downloads.download_failures.find(id); f != st.models.downloads.download_failures.end()) v.download_error = f->second;
    if (st.models.downloads.resume_downloads_at) v.retry_at = st.models.downloads.resume_downloads_at->unix_secs;
  }
  v.backup = is_backup;
  if (!entry.installed && kind == PipelineKind::LanguageModel && p.has_serving() &&
      st.models.downloads.replacing.contains(id)) {
    mark_replacing(v, desired::serving_alias(p));
  }
  return v;
}

std::optional<RouteView> build_route_view(const desired::DesiredState& d, const std::optional<LiveRouteMarks>& marks) {
  RouteView r;
  r.refused = d.routing_refused;
  if (!d.routing_policy) {
    if (const auto* c = std::get_if<policy::Route::Cloud>(&d.routing.value)) {
      r.steps.push_back(cloud_step(c->provider, c->model));
    } else if (const auto* p = std::get_if<policy::Route::Peer>(&d.routing.value)) {
      r.steps.push_back(peer_step(std::nullopt, p->addr));
    } else if (!d.routing_refused) {
      return std::nullopt;
    }
    return r;
  }
  const auto& pol = *d.routing_policy;
  if (pol.override_) {
    r.steps.push_back(destination_step(*pol.override_, d));
  } else {
    r.steps.push_back(destination_step(pol.default_, d));
    const auto index = desired::served_alias_index(d);
    const std::size_t n = std::min<std::size_t>(pol.default_backups.size(), 5);
    for (std::size_t i = 0; i < n; ++i) {
      const BackupDestination& b = pol.default_backups[i];
      if (b.model().empty()) continue;
      if (const auto* k = std::get_if<BackupDestination::Key>(&b.value)) {
        r.steps.push_back(cloud_step(k->provider, k->model));
      } else if (const auto* p = std::get_if<BackupDestination::Peer>(&b.value)) {
        r.steps.push_back(peer_step(p->model, p->endpoint));
      } else if (const auto* dv = std::get_if<BackupDestination::Device>(&b.value)) {
        RouteStep s;
        s.kind = "local";
        if (dv->pipeline_id) {
          auto it = index.find(*dv->pipeline_id);
          s.model = it != index.end() ? it->second : dv->model;
          s.pipeline_id = dv->pipeline_id;
        } else {
          s.model = dv->model;
        }
        r.steps.push_back(std::move(s));
      }
    }
  }
  r.revision = pol.revision;
  r.rules = !pol.override_ && !pol.rules.empty();
  r.fixed = pol.override_.has_value();
  if (marks) {
    if (marks->rule_in_force) {
      if (marks->rule_destination) {
        RouteStep s = destination_step(*marks->rule_destination, d);
        s.now = StepState::InUse;
        r.by_rule = std::move(s);
      }
    } else {
      for (std::size_t i = 0; i < r.steps.size() && i < marks->now.size(); ++i) {
        r.steps[i].now = marks->now[i];
        r.steps[i].trouble = i < marks->trouble.size() ? marks->trouble[i] : std::nullopt;
      }
    }
  }
  return r;
}

std::vector<std::string> collect_health_conditions(const StatusInputs& st, const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::optional<std::uint64_t> gpu_memory;
  if (auto gpus = st.serving.engines ? st.serving.engines->gpu().gpu_devices_snapshot() : std::nullopt) {
    std::uint64_t sum = 0;
    for (const auto& g : *gpus) sum += g.total_bytes;
    gpu_memory = sum;
  }
  for (const auto& e : st.desired.pipelines) {
    auto ls = st.models.runtime.load_states.find(e.pipeline_id());
    if (ls == st.models.runtime.load_states.end() || ls->second.state != ModelState::Loaded) continue;
    auto g = st.models.runtime.gpu_layers.find(ls->second.alias);
    if (g == st.models.runtime.gpu_layers.end() || g->second.on_gpu >= g->second.total) continue;
    std::string reason;
    const auto model_path = models_dir(root) / e.pipeline.model_name();
    auto projector = model_path;
    projector.replace_extension("mmproj.gguf");
    const std::uint64_t on_disk = file_length(model_path).value_or(0) + file_length(projector).value_or(0);
    bool fixed_context = false;
    if (const auto* lm = std::get_if<desired::Pipeline::LanguageModel>(&e.pipeline.value)) {
      auto ms = st.model_settings.find(e.pipeline_id());
      fixed_context = (ms != st.model_settings.end() && ms->second.context) || lm->engine.n_ctx.has_value();
    }
    if (gpu_memory && on_disk > *gpu_memory) {
      reason = "the model is bigger than the GPU's memory";
    } else if (fixed_context) {
      reason = "its context is too large to fit beside it on the GPU; a smaller one, or Auto, fits more";
    } else {
      reason = "another app may be using GPU memory; Vurn plans again once the model unloads";
    }
    out.push_back(desired::serving_alias(e.pipeline) + " runs partly on the CPU, much slower (" +
                  std::to_string(g->second.on_gpu) + " of " + std::to_string(g->second.total) +
                  " layers on the GPU): " + reason);
  }
  if (const PipelineEntry* chosen = desired::served_transcriber(st.desired.pipelines)) {
    const std::string chosen_name = desired::serving_alias(chosen->pipeline);
    for (const auto& e : st.desired.pipelines) {
      if (&e == chosen || !e.installed || e.pipeline.kind() != PipelineKind::AudioTranscriber ||
          !e.pipeline.has_serving() || desired::pipeline_is_served(st.desired, e)) {
        continue;
      }
      out.push_back(desired::serving_alias(e.pipeline) +
                    " isn't serving: speech-to-text serves one model at a time, and " + chosen_name +
                    " is serving");
    }
  }
  if (st.inputs.free_disk_bytes && *st.inputs.free_disk_bytes < 524288000ull) {
    out.push_back("only " + std::to_string(*st.inputs.free_disk_bytes / 1000000) + " MB free on the disk Vurn uses");
  }
  if (st.models.downloads.download_progress.empty()) {
    for (const auto& e : st.models.engine_statuses) {
      if (!e.running && !e.models.empty()) out.push_back("the " + e.kind + " engine isn't running");
    }
  }
  return out;
}

StatusSnapshot build_status_snapshot(const PublishContext& ctx, const StatusInputs& st, bool transport_connected) {
  // A device that Brennix no longer knows shows the local route, no policy and no peer serving.
  std::optional<desired::DesiredState> unknown_copy;
  if (st.device.unknown) {
    unknown_copy = st.desired;
    unknown_copy->routing = policy::Route{};
    unknown_copy->routing_policy.reset();
    unknown_copy->peer_serving_enabled = false;
  }
  const desired::DesiredState& eff = unknown_copy ? *unknown_copy : st.desired;

  StatusSnapshot s;
  const bool local_serves = std::any_of(eff.pipelines.begin(), eff.pipelines.end(), is_served_language_model_entry);
  if (!local_serves) s.serving_via = serving_via_text(eff);

  const bool has_identity = st.device.session.has_value();
  if (!has_identity || st.device.unknown) {
    s.phase = Phase::NeedsSetup;
  } else if (!st.models.downloads.download_progress.empty()) {
    s.phase = Phase::Deploying;
  } else {
    bool serving = s.serving_via.has_value();
    for (const auto& e : st.desired.pipelines) {
      if (!e.installed) continue;
      switch (e.pipeline.kind()) {
        case PipelineKind::LanguageModel:
        case PipelineKind::AudioTranscriber: serving = serving || e.pipeline.has_serving(); break;
        default: serving = true; break;
      }
    }
    s.phase = serving ? Phase::Serving : Phase::Idle;
  }

  const BackupAliases backups = backup_alias_index(eff);
  s.models.reserve(st.desired.pipelines.size());
  for (const auto& e : st.desired.pipelines)
    s.models.push_back(build_model_view(e, st, backups, ctx.root, ctx.serving_ports));
  s.version = std::string(agent_version());
  s.edition = ctx.headless ? "headless" : "desktop";
  s.engines = st.models.engine_statuses;
  s.update_available = st.device.update_available;
  if (has_identity) {
    s.device = DeviceView{st.device.session->identity.device_id, st.device.session->identity.device_name};
  }
  s.hostname = read_hostname();
  s.serve_port = ctx.serving_ports.serve;
  if (st.serving.serve) {
    const auto& listener = st.serving.serve->listener;
    s.serve_problem = *listener.problem.load();
    s.claude_gateway_cut_off = listener.own_missing.load();
    s.serve_ipv4_only = listener.ipv4_only.load();
    // The port held, which is the system's pick when the setting asked for one.
    if (const auto held = listener.port.load()) s.serve_port = held;
  }
  s.claude_gateway_taken = st.apps.claude_gateway_taken;
  // After the models and the ports it goes by.
  vurn_core::status::set_apps_serving(s);
  s.lan_api = st.serving.lan_api;
  if (st.serving.engines) s.gpus = st.serving.engines->gpu().gpu_devices_snapshot();
  s.routing = st.serving.routing_report;
  s.route = build_route_view(eff, st.serving.current_route);
  if (st.device.unknown && has_identity) {
    std::error_code ec;
    s.removed_from_control = std::filesystem::is_regular_file(ctx.root / "tessaryn", ec) && !ec;
  }
  s.health.conditions = collect_health_conditions(st, ctx.root);
  std::uint64_t now_secs = 0;
  if (ctx.problems) {
    s.health.recent = telemetry::health::recent_problems(*ctx.problems);
    now_secs = runtime::unix_seconds(ctx.problems->clock().wall_now());
  }
  s.health.verdict = telemetry::health::health_verdict(s.health.conditions, s.health.recent, now_secs);
  s.connect_revision = st.apps.connect_revision;
  s.transport_connected = transport_connected;
  return s;
}

bool publish_status(const PublishContext& ctx, const StatusInputs& st, bool transport_connected) {
  StatusSnapshot s = build_status_snapshot(ctx, st, transport_connected);
  if (ctx.status_tx) {
    if (ctx.status_tx->borrow() == s) return false;
    ctx.status_tx->send(s);
  }
  auto write = [path = status_file_path(ctx.root), text = to_pretty_json(s)] {
    (void)write_file_atomic_unsynced(path, text);
  };
  if (ctx.file_writer) {
    ctx.file_writer->submit(std::move(write));
  } else {
    write();
  }
  return true;
}

}  // namespace vurn_core::daemon::status
