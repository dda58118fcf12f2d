/*
 * Reads the current routing plan and works out how each step stands and which one would serve now.
 * breaker_status_for_telemetry() then turns the chosen placement and the served models into the
 * route record and its name table. The other two functions stand apart: one finds a language
 * model's file and context size, the other starts an empty signal record.
 */
#include "core/serve/route_view.hpp"

#include <variant>

#include "core/engines/llm/backend.hpp"
#include "core/routing/describe.hpp"
#include "core/serve/context.hpp"
#include "core/serve/peers.hpp"

namespace vurn_core::serve {

std::optional<RouteHealth> current_route_view(const ServeContext& ctx, const policy::RouteKeys& keys,
                                              bool local_serves, runtime::Instant now) {
  const CircuitBreaker& breaker = *ctx.placement.breaker;
  auto plan = routing::current_plan(*ctx.placement.routing, now);
  if (!plan) return std::nullopt;
  std::vector<routing::Placement> resolved;
  for (std::size_t i = 0; i < plan->entries.size(); ++i) {
    // An entry that can't be resolved is left out, as are local ones when nothing serves locally;
    // their steps keep the Unavailable set below.
    if (auto p = routing::resolve_placement(keys, plan->rule_id, i, plan->entries[i])) resolved.push_back(std::move(*p));
  }
  if (!local_serves) std::erase_if(resolved, routing::is_local);
  const bool engine_problem = ctx.engine.endpoint.borrow().note.has_value();

  RouteHealth view;
  const std::size_t steps = plan->entries.size();
  view.now.assign(steps, StepNow::Unavailable);
  view.trouble.assign(steps, std::nullopt);
  for (const auto& p : resolved) {
    if (!p.position || *p.position >= steps) continue;
    auto entry = breaker.entry(routing::destination_key(p));
    // One recorded failure is enough, and a destination without a breaker entry doesn't count as
    // failing.
    bool failing = entry && (entry->failures > 0 || entry->unserved);
    failing = failing || (engine_problem && is_local(p));
    StepNow& slot = view.now[*p.position];
    // Plan order decides: if step 0 is failing and steps 1 and 2 are not, the result is Failing,
    // InUse, Ready.
    if (failing) {
      slot = StepNow::Failing;
    } else if (!view.in_use) {
      slot = StepNow::InUse;
      view.in_use = p;
    } else {
      slot = StepNow::Ready;
    }
    if (const auto* peer = std::get_if<routing::PlacementTarget::Peer>(&p.target.value)) {
      view.trouble[*p.position] = peer_failure_kind(ctx.placement.peer_troubles, peer->endpoint);
    }
  }
  view.rule_active = plan->rule_id.has_value();
  return view;
}

BreakerStatus breaker_status_for_telemetry(const std::vector<ServedModel>& models,
                                           const std::optional<RouteHealth>& view) {
  BreakerStatus status;
  for (const auto& m : models) status.model_names.insert_or_assign(m.id, m.name);
  // The table must be filled first, since the description looks a local model up in it. No body is
  // passed, so a placement without a model gets none here.
  if (view && view->in_use) status.in_use = describe_destination(*view->in_use, nullptr, status.model_names);
  return status;
}

std::optional<ModelFile> resolve_model_file_path(const state::desired::Pipeline& pipeline,
                                                 const std::filesystem::path& root,
                                                 const state::model_settings::ModelSettingsMap& settings) {
  const auto* llm = std::get_if<state::desired::Pipeline::LanguageModel>(&pipeline.value);
  if (!llm) return std::nullopt;
  auto path = state::desired::model_file_path(root, llm->model_name);
  if (!path) return std::nullopt;
  ModelFile file;
  file.path = std::move(*path);
  auto it = settings.find(llm->pipeline_id);
  // A context in the pipeline's settings wins over the engine's: 8192 there and 4096 in n_ctx give
  // 8192.
  file.context = it != settings.end() && it->second.context ? it->second.context : llm->engine.n_ctx;
  file.fit_more_context = it != settings.end() && it->second.fit_more_context;
  return file;
}

RequestSignals new_request_signals(runtime::Clock& clock) {
  RequestSignals s;
  // One clock reading serves all three, so they start out equal.
  s.tokens_per_second_at = s.time_to_first_token_at = s.finished_at = clock.now();
  return s;
}


}  // namespace vurn_core::serve
