#include "core/daemon/serving_view.hpp"

#include <algorithm>
#include <utility>

#include "core/engines/gpu.hpp"
#include "core/foundation/log.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/context.hpp"
#include "core/serve/route_view.hpp"
#include "core/serve/speech.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"

namespace vurn_core::daemon {

using runtime::Task;
using state::desired::PipelineKind;

std::vector<std::string> key_ids_of(const state::desired::DesiredState& d) {
  if (!d.routing_policy) return {};
  return d.routing_policy->refs.key_ids;
}

namespace {

std::vector<std::string> sorted_offer(const state::desired::DesiredState& d, std::uint32_t capacity) {
  auto set = state::desired::collect_serving_aliases(d, capacity);
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Task<std::vector<std::string>> refresh_serving(const std::filesystem::path& root,
                                               const state::desired::DesiredState& desired,
                                               std::shared_ptr<engines::gpu::GpuProbe> gpu) {
  std::vector<state::desired::Pipeline> served;
  for (const auto& e : desired.pipelines) {
    if (e.installed && e.pipeline.kind() == PipelineKind::LanguageModel && e.pipeline.has_serving()) {
      served.push_back(e.pipeline);
    }
  }
  // How many can stay loaded at once, and how many serve; both 0 when they cannot be measured.
  std::pair<int, std::size_t> fit{0, 0};
  try {
    auto measure = [root, served = std::move(served), gpu = std::move(gpu)] {
      const auto settings = state::model_settings::load_model_settings(root);
      std::vector<lifecycle::model_files::ModelRef> refs;
      for (const auto& pipeline : served) {
        auto file = serve::resolve_model_file_path(pipeline, root, settings);
        if (file)
          refs.push_back(lifecycle::model_files::ModelRef{file->path, file->context, file->fit_more_context});
      }
      return std::make_pair(gpu->memory_fit_class(lifecycle::model_files::measure_models_memory(*gpu, refs)),
                            served.size());
    };
    fit = co_await runtime::spawn_blocking(std::move(measure));
  } catch (...) {
    fit = {0, 0};
  }
  const int capacity = fit.first;
  const std::size_t served_count = fit.second;
  auto offer = sorted_offer(desired, static_cast<std::uint32_t>(std::max(capacity, 0)));
  if (offer.empty() && static_cast<std::size_t>(std::max(capacity, 0)) < served_count) {
    LOG_WARN("vurn_core::daemon::serving",
             "serving more models than fit resident (by count or memory); offering none to peers so an "
             "inbound request cannot evict the model in use. Serve fewer or smaller models to offer them to "
             "peers.",
             {"serving", served_count}, {"resident", capacity});
  }
  co_return offer;
}

serve::ServingState serving_state_of(const state::desired::DesiredState& desired, const Catalogue& catalogue,
                                     const Device& device, const std::vector<std::string>& offer,
                                     const std::optional<std::pair<std::string, std::uint16_t>>& speech,
                                     const BreakerStatusPtr& breaker_status) {
  serve::ServingState s;
  for (const auto& e : desired.pipelines) {
    if (!e.installed || e.pipeline.kind() != PipelineKind::LanguageModel || !e.pipeline.has_serving()) continue;
    const auto alias = state::desired::serving_alias(e.pipeline);
    const auto& lm = std::get<state::desired::Pipeline::LanguageModel>(e.pipeline.value);
    auto named = catalogue.names.find(e.pipeline_id());
    s.models.push_back(
        serve::ServedModel{alias, named != catalogue.names.end() ? named->second : alias, lm.engine.n_ctx});
  }
  s.offered.insert(offer.begin(), offer.end());
  if (speech) s.speech = serve::speech::SpeechServing{speech->first, speech->second};
  if (device.session) s.device_id = device.session->identity.device_id;
  if (breaker_status) {
    s.in_use = breaker_status->in_use;
    s.model_names = breaker_status->model_names;
  }
  return s;
}

namespace {

void publish_allowed_origins(serve::Admission& admission, const state::desired::DesiredState& desired) {
  const auto listed = state::desired::allowed_browser_origins(desired);
  serve::OriginSet origins(listed.begin(), listed.end());
  if (*admission.allowed_origins.load() == origins) return;
  admission.allowed_origins.store(std::make_shared<const serve::OriginSet>(std::move(origins)));
}

}  // namespace

void refresh_serving_state(Serving& s, const TaskWatches& watches, const state::desired::DesiredState& desired,
                           const lifecycle::Models& models, const Catalogue& catalogue, const Device& device) {
  if (!s.serve) return;
  serve::Admission& admission = s.serve->admission;
  serve::ServingState state =
      serving_state_of(desired, catalogue, device, watches.serving_offer_tx.borrow(),
                       models.speech_serving_tx.borrow(), watches.breaker_status_tx.borrow());
  for (const auto& e : desired.pipelines) {
    if (e.installed || !models.downloads.replacing.contains(e.pipeline_id())) continue;
    state.replacing.push_back(serve::ReplacedModel{state::desired::serving_alias(e.pipeline),
                                                   models.downloads.download_failures.contains(e.pipeline_id())});
  }
  admission.serving_state.store(std::make_shared<const serve::ServingState>(std::move(state)));
  admission.serving.store(state::desired::any_pipeline_serving(desired));
  admission.peer_serving.store(watches.peer_serving_tx.borrow());
  publish_allowed_origins(admission, desired);
}

}  // namespace vurn_core::daemon
