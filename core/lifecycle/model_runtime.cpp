#include "core/lifecycle/model_runtime.hpp"

#include <algorithm>
#include <chrono>

#include "core/state/damaged.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::lifecycle::model_runtime {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

RuntimeMaps new_runtime_maps(LoadTimes load_times) {
  RuntimeMaps maps;
  maps.load_times = std::move(load_times);
  return maps;
}

EngineEventOutcome record_engine_event(RuntimeMaps& maps, engines::EngineEvent event) {
  using Out = EngineEventOutcome;
  return std::visit(
      Overload{
          [&](engines::EngineEvent::ModelStates& e) -> Out {
            std::unordered_map<std::string, std::uint8_t> next;
            next.reserve(e.states.size());
            for (auto& [name, state] : e.states) {
              next.insert_or_assign(std::move(name), static_cast<std::uint8_t>(state));
            }
            maps.engine_states = std::move(next);
            return {};
          },
          [&](engines::EngineEvent::ModelTools& e) -> Out {
            maps.tool_support.insert_or_assign(std::move(e.alias), e.tools);
            return {};
          },
          [&](engines::EngineEvent::ModelFailed& e) -> Out {
            maps.new_failures.insert(e.alias);
            if (e.port_held) {
              maps.held_port_errors.insert(e.alias);
            } else {
              maps.held_port_errors.erase(e.alias);
            }
            auto it = maps.load_errors.find(e.alias);
            if (it != maps.load_errors.end() && it->second == e.error) return {};
            maps.load_errors.insert_or_assign(e.alias, e.error);
            return Out{Out::LoadFailed{std::move(e.alias), std::move(e.error)}};
          },
          [&](engines::EngineEvent::PartlyOnCpu& e) -> Out {
            maps.gpu_layers.insert_or_assign(e.alias, GpuLayers{e.on_gpu, e.total});
            if (e.on_gpu < e.total) {
              return Out{Out::PartlyOnCpu{std::move(e.alias), e.on_gpu, e.total}};
            }
            return {};
          },
          [&](engines::EngineEvent::GpuBuildFailed& e) -> Out {
            return Out{Out::RestartEngine{std::move(e.engine)}};
          },
          [&](engines::EngineEvent::StreamLost&) -> Out {
            maps.engine_states.clear();
            return {};
          },
          [&](auto&) -> Out { return {}; },
      },
      event.kind);
}

bool drop_lifted_port_refusals(RuntimeMaps& maps, const std::function<bool(const std::string&)>& still_held) {
  bool dropped = false;
  for (auto it = maps.held_port_errors.begin(); it != maps.held_port_errors.end();) {
    if (still_held(*it)) {
      ++it;
      continue;
    }
    dropped = maps.load_errors.erase(*it) > 0 || dropped;
    it = maps.held_port_errors.erase(it);
  }
  return dropped;
}

std::vector<std::string> collect_model_load_states(RuntimeMaps& maps,
                                                   const std::vector<LoadInput>& inputs,
                                                   double now) {
  // Drop the entries of pipelines that are no longer served.
  std::unordered_set<std::string> wanted;
  wanted.reserve(inputs.size());
  for (const auto& in : inputs) wanted.insert(in.pipeline_id);
  for (auto it = maps.load_states.begin(); it != maps.load_states.end();) {
    if (wanted.contains(it->first)) {
      ++it;
    } else {
      it = maps.load_states.erase(it);
    }
  }

  std::vector<std::string> changed;
  for (const auto& in : inputs) {
    const LoadStateEntry* old = nullptr;
    if (auto it = maps.load_states.find(in.pipeline_id); it != maps.load_states.end()) {
      old = &it->second;
    }

    ModelState next;
    if (!in.listed) {
      next = in.error ? ModelState::Failed : ModelState::Starting;
    } else {
      next = (!old || old->state == ModelState::Starting) ? ModelState::Idle : old->state;
      if (auto code = maps.engine_states.find(in.alias); code != maps.engine_states.end()) {
        switch (code->second) {
          case 1: next = ModelState::Loading; break;
          case 2: next = ModelState::Loaded; break;
          case 0:
            next = maps.load_errors.contains(in.alias) ? ModelState::Failed : ModelState::Idle;
            break;
          default: break;
        }
      }
      // A failure whose error went (a refusal for a port another account no longer holds) is over.
      if (next == ModelState::Failed && !maps.load_errors.contains(in.alias)) next = ModelState::Idle;
    }

    const bool fresh_failure = maps.new_failures.erase(in.alias) > 0;
    const bool state_changed = !old || old->state != next;

    std::optional<std::string> load_error;
    engines::FailureCause load_cause = engines::FailureCause::Engine;
    switch (next) {
      case ModelState::Loading:
      case ModelState::Loaded:
        if (state_changed) {
          maps.load_errors.erase(in.alias);
          maps.held_port_errors.erase(in.alias);
        }
        if (next == ModelState::Loading && (!old || old->state != ModelState::Loading)) {
          maps.gpu_layers.erase(in.alias);
        }
        if (next == ModelState::Loaded && old && old->state == ModelState::Loading) {
          double took = now - old->since;
          maps.load_times.insert_or_assign(in.alias, took < 0.0 ? 0.0 : took);
          maps.load_times_changed = true;
        }
        break;
      case ModelState::Starting:
      case ModelState::Idle:
        break;
      case ModelState::Failed:
        if (!in.listed && in.error) {
          load_error = in.error;
          load_cause = in.cause;
        } else if (auto e = maps.load_errors.find(in.alias); e != maps.load_errors.end()) {
          load_error = e->second;
        }
        break;
    }

    double since = (!old || state_changed || (next == ModelState::Failed && fresh_failure))
                       ? now
                       : old->since;

    LoadStateEntry entry{in.alias, std::move(load_error), since, next, load_cause};
    // `since` values compare as floats, so a NaN never matches.
    if (!old || old->state != entry.state || old->load_error != entry.load_error ||
        old->load_cause != entry.load_cause || old->alias != entry.alias || !(old->since == entry.since)) {
      changed.push_back(in.pipeline_id);
    }
    maps.load_states.insert_or_assign(in.pipeline_id, std::move(entry));
  }
  return changed;
}

std::vector<std::string> update_model_load_states(RuntimeMaps& maps, const state::desired::DesiredState& desired,
                                                  const std::vector<engines::EngineHealth>& engines,
                                                  runtime::WallTime now) {
  const engines::EngineHealth* llm = nullptr;
  for (const auto& h : engines) {
    if (h.kind == "llm") {
      llm = &h;
      break;
    }
  }
  auto input = [&](const std::string& pipeline_id, std::string name) {
    LoadInput in{pipeline_id, std::move(name), std::nullopt, false};
    if (!llm) return in;
    const auto left_out = llm->left_out.find(in.alias);
    in.listed = llm->running && left_out == llm->left_out.end() &&
                std::find(llm->models.begin(), llm->models.end(), in.alias) != llm->models.end();
    if (left_out != llm->left_out.end()) {
      in.error = left_out->second;
    } else if (llm->error) {
      in.error = llm->error;
      in.cause = llm->error_cause.value_or(engines::FailureCause::Engine);
    }
    return in;
  };
  std::vector<LoadInput> inputs;
  for (const auto& e : desired.pipelines) {
    if (!e.installed || e.pipeline.kind() != state::desired::PipelineKind::LanguageModel || !e.pipeline.has_serving()) {
      continue;
    }
    inputs.push_back(input(e.pipeline_id(), state::desired::serving_alias(e.pipeline)));
  }
  for (const auto& b : state::desired::backup_serving_names(desired)) {
    inputs.push_back(input(b.entry->pipeline_id(), b.name));
  }
  auto changed = collect_model_load_states(maps, inputs, runtime::unix_seconds_with_fraction(now));
  for (const auto& id : changed) {
    auto it = maps.load_states.find(id);
    if (it == maps.load_states.end()) continue;
    LOG_DEBUG("vurn_core::daemon", "model load state", {"model", it->second.alias},
              {"state", status::model_state_word(it->second.state)});
  }
  return changed;
}

bool any_model_active(const RuntimeMaps& maps) {
  return std::any_of(maps.load_states.begin(), maps.load_states.end(), [](const auto& kv) {
    return kv.second.state == ModelState::Loading || kv.second.state == ModelState::Loaded;
  });
}

}  // namespace vurn_core::lifecycle::model_runtime

#include <fstream>
#include <sstream>

#include "core/engines/gpu.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime/runtime.hpp"
#include "core/telemetry/diagnostics.hpp"
#include "core/transport/publish.hpp"

namespace vurn_core::lifecycle::model_runtime {

namespace {
std::filesystem::path load_times_path(const std::filesystem::path& root) {
  return state_dir(root) / "load-times.json";
}
}  // namespace

LoadTimes load_load_times(const std::filesystem::path& root) {
  std::ifstream in(load_times_path(root), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  auto damaged = [&root](std::string_view why) {
    state::files::set_aside_damaged(load_times_path(root), why, "vurn_core::daemon::model_runtime");
    return LoadTimes{};
  };
  if (in.bad()) return {};
  auto parsed = json::parse(ss.str());
  if (!parsed) return damaged(parsed.error().text());
  if (!parsed->is_object()) return damaged("not an object of load times");
  LoadTimes out;
  for (const auto& m : parsed->members()) {
    if (!m.value.is_number()) return damaged("a load time that isn't a number");
    out.insert_or_assign(std::string(m.key()), m.value.as_double());
  }
  return out;
}

std::string load_times_text(const LoadTimes& times) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  for (const auto& [k, v] : times) w.member(k, v);
  w.end_object();
  return out;
}

void save_load_times(const std::filesystem::path& root, const LoadTimes& times) {
  auto r = write_file_atomic(load_times_path(root), load_times_text(times), false);
  if (!r) {
    LOG_DEBUG("vurn_core::daemon::model_runtime", "load times not saved", {"error", r.error()});
  }
}

std::string clean_load_error(std::string_view text) {
  const std::string masked = telemetry::diagnostics::redact_secrets(text);
  const std::string homeless = hide_home_in_text(masked);
  return engines::llm::log_scan::clip_log_text(collapse_unicode_space(homeless));
}

transport::messages::ModelStatusMessage apply_model_runtime(const LoadStateEntry& record,
                                                            transport::messages::ModelStatusMessage message) {
  message.load_state = std::string(status::model_state_word(record.state));
  message.load_error.reset();
  if (record.load_error) message.load_error = clean_load_error(*record.load_error);
  message.load_state_at = record.since;
  return message;
}

std::optional<std::string> engine_key_for_requests(engines::EngineContext& engines) {
  auto key = engines.engine_key();
  if (!key || key->empty()) return std::nullopt;
  return std::move(*key);
}

}  // namespace vurn_core::lifecycle::model_runtime
