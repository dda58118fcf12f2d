/*
 * Works out how many language models fit in GPU memory and wires that calculation into the engines
 * as they are built. The probe turns each language-model pipeline into a file path with a wanted
 * context, has it measured into a plan, and reduces the plans to fits that the GPU probe counts.
 * make_engine_set fills in only the options the caller left empty, so by default both engines
 * share the store of one engine context.
 */
#include "core/lifecycle/engine_set.hpp"

#include "core/lifecycle/model_files.hpp"
#include "core/engines/gpu.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"

namespace vurn_core::lifecycle::engine_set {

namespace desired = state::desired;
using engines::llm::Capacity;
using engines::llm::CapacityInput;

namespace {

// A plan without an estimate becomes a need of 0 bytes with need_worked_out false, so read the
// flag before the figure.
facts::ModelFit fit_of(const engines::llm::sizing::ContextPlan& plan) {
  facts::ModelFit fit;
  fit.need_worked_out = plan.estimate.has_value();
  fit.additional_need_bytes = plan.estimate.value_or(0);
  fit.context_tokens = plan.context;
  fit.size_bytes = plan.file_size;
  return fit;
}

}  // namespace

Capacity probe_capacity(engines::gpu::GpuProbe& gpu, const CapacityInput& in) {
  if (in.build_dir) gpu.read_gpu_memory(*in.build_dir, engines::gpu::kProbeMinAge);
  Capacity c;
  c.settings = state::model_settings::load_model_settings(in.root);
  auto ref_of = [&](const desired::Pipeline& p) {
    model_files::ModelRef ref;
    ref.path = in.root / "models" / p.model_name();
    const auto* lm = std::get_if<desired::Pipeline::LanguageModel>(&p.value);
    auto s = c.settings.find(p.pipeline_id());
    // A context saved in the model's settings wins over the pipeline's own n_ctx. lm is null for
    // other kinds, so callers pass language models only.
    ref.context = s != c.settings.end() && s->second.context ? s->second.context : lm->engine.n_ctx;
    ref.fit_more_context = s != c.settings.end() && s->second.fit_more_context;
    return ref;
  };
  std::vector<model_files::ModelRef> fresh;
  std::vector<const desired::Pipeline*> fresh_p, served_p;
  for (const auto& p : in.fresh)
    if (std::holds_alternative<desired::Pipeline::LanguageModel>(p.value)) {
      fresh.push_back(ref_of(p));
      fresh_p.push_back(&p);
    }
  for (const auto& p : in.served)
    if (std::holds_alternative<desired::Pipeline::LanguageModel>(p.value)) served_p.push_back(&p);

  std::vector<engines::llm::sizing::ContextPlan> plans = model_files::measure_models_fit(gpu, fresh, true);
  std::vector<facts::ModelFit> fits_fresh;
  for (const auto& plan : plans) fits_fresh.push_back(fit_of(plan));
  for (const auto* p : served_p) {
    auto one = model_files::measure_models_fit(gpu, {ref_of(*p)}, true);
    // A served model that yields no plan still gets an empty one, because plans are matched to
    // pipelines by position below: fresh first, then served.
    plans.push_back(one.empty() ? engines::llm::sizing::ContextPlan{} : one.front());
  }
  std::size_t i = 0;
  for (const auto* list : {&fresh_p, &served_p})
    for (const auto* p : *list) {
      const auto& plan = plans[i++];
      c.models.push_back({p->pipeline_id(), desired::serving_alias(*p), plan.context,
                          plan.budget ? std::optional(plan.budget) : std::nullopt});
    }
  c.resident_capacity = static_cast<std::uint32_t>(std::max(0, gpu.memory_fit_class(fits_fresh)));
  if (!served_p.empty()) {
    std::vector<facts::ModelFit> all;
    for (const auto& plan : plans) all.push_back(fit_of(plan));
    const int both = gpu.memory_fit_class(all);
    // With one fresh and two served models there are three plans: a count of 3 replaces the
    // fresh-only figure and sets all_fit, while a count of 2 leaves the fresh-only figure
    // standing.
    if (both > 0 && static_cast<std::size_t>(both) >= plans.size()) {
      c.resident_capacity = static_cast<std::uint32_t>(both);
      c.all_fit = true;
    }
  }
  return c;
}

engines::EngineSet make_engine_set(runtime::Sender<engines::EngineEvent> events, runtime::Clock& clock,
                                   EngineSetOptions options) {
  if (!options.llm.engines) options.llm.engines = std::make_shared<engines::EngineContext>(clock);
  // Must come after the context is ensured above and before options.llm is moved into its engine.
  if (!options.stt.store) options.stt.store = options.llm.engines->store();
  if (!options.llm.capacity_probe) {
    options.llm.capacity_probe = [gpu = options.llm.engines->gpu_probe()](const CapacityInput& in) {
      return probe_capacity(*gpu, in);
    };
  }
  engines::EngineSet set;
  set.push_back(std::make_unique<engines::llm::LanguageModelEngine>(std::move(events), clock, std::move(options.llm)));
  set.push_back(std::make_unique<engines::stt::SpeechEngine>(clock, std::move(options.stt)));
  return set;
}

}  // namespace vurn_core::lifecycle::engine_set
