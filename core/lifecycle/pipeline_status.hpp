#pragma once

// The model status body the agent sends Brennix for one pipeline, built from the desired state
// (model_runtime::apply_model_runtime adds the load members).

#include "core/lifecycle/model_runtime.hpp"
#include "core/state/desired.hpp"
#include "core/transport/messages.hpp"

namespace vurn_core::lifecycle {

// `installed` and `running` from the entry's flags; `serving`, its port (of `ports` unless its own)
// and alias when served; `backup` and the backup name for a routing backup; pid 1 for running and
// served models.
transport::messages::ModelStatusMessage build_model_status(const state::desired::DesiredState& desired,
                                                           const state::desired::PipelineEntry& entry,
                                                           const state::desired::ServingPorts& ports);

}  // namespace vurn_core::lifecycle
