#pragma once

// The model status bodies the agent sends Brennix for one pipeline: the full status built from the
// desired state, and the load members filled from the per-model load bookkeeping.

#include "core/daemon/model_runtime.hpp"
#include "core/state/desired.hpp"
#include "core/transport/messages.hpp"

namespace vurn_core::daemon {

// `installed` and `running` from the entry's flags; `serving`, its port and alias when served;
// `backup` and the backup name for a routing backup; pid 1 for running and served models.
transport::messages::ModelStatusMessage build_model_status(const state::desired::DesiredState& desired,
                                                           const state::desired::PipelineEntry& entry);

// `load_state`, `load_error` (secrets masked) and `load_state_at` from one load record.
void fill_model_load_fields(transport::messages::ModelStatusMessage& status,
                            const model_runtime::LoadStateEntry& entry);

}  // namespace vurn_core::daemon
