#include "core/lifecycle/pipeline_status.hpp"

namespace vurn_core::lifecycle {

using state::desired::DesiredState;
using state::desired::PipelineEntry;
using state::desired::PipelineKind;
using transport::messages::ModelStatusMessage;

ModelStatusMessage build_model_status(const DesiredState& desired, const PipelineEntry& entry,
                                      const state::desired::ServingPorts& ports) {
  ModelStatusMessage m;
  m.installed = entry.installed;
  m.running = entry.running;
  const bool served = state::desired::pipeline_is_served(desired, entry);
  m.serving = served;
  if (entry.running) m.pid = 1;
  if (served) {
    m.serving_pid = 1;
    m.serving_port = state::desired::pipeline_port(entry.pipeline, ports);
    if (entry.pipeline.has_serving()) m.serving_alias = state::desired::serving_alias(entry.pipeline);
  }
  if (entry.pipeline.kind() == PipelineKind::LanguageModel) {
    for (const auto& b : state::desired::backup_serving_names(desired)) {
      if (b.entry == nullptr || b.entry->pipeline_id() != entry.pipeline_id()) continue;
      m.backup = true;
      if (!m.serving_alias) m.serving_alias = b.name;
      break;
    }
  }
  return m;
}

}  // namespace vurn_core::lifecycle
