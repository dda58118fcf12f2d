#pragma once

// What the serving proxy is told this computer serves, built from the desired state: the cloud
// key ids the route asks for, the names offered to other devices, and the serving state the proxy
// reads on each request. Start-up builds the first ones and the agent rebuilds them after changes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/daemon/state.hpp"
#include "core/engines/gpu.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/context.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::daemon {

// The cloud key ids the routing policy names; none without a policy.
std::vector<std::string> key_ids_of(const state::desired::DesiredState& desired);

// The peer offer: the served language models' aliases when they can all stay loaded at once.
runtime::Task<std::vector<std::string>> refresh_serving(const std::filesystem::path& root,
                                                        const state::desired::DesiredState& desired,
                                                        std::shared_ptr<engines::gpu::GpuProbe> gpu);

// What the serving proxy serves: the served language models under their names, the names offered
// to other devices, the speech model serving now, the device's id, and the route in use with the
// model-name table from the breaker status.
serve::ServingState serving_state_of(const state::desired::DesiredState& desired, const Catalogue& catalogue,
                                     const Device& device, const std::vector<std::string>& offer,
                                     const std::optional<std::pair<std::string, std::uint16_t>>& speech,
                                     const BreakerStatusPtr& breaker_status);

// The serving proxy's admission rebuilt from the state, the one place it is written (start-up's
// first and every change after): the serving state, whether a model serves here, whether peer
// serving is on, and the browser origins it admits besides this computer's own pages (the
// workspace's and every origin that a served language or speech model lists; the set is replaced
// only when it differs). Nothing while there is no serving proxy.
void refresh_serving_state(Serving& serving, const TaskWatches& watches,
                           const state::desired::DesiredState& desired, const lifecycle::Models& models,
                           const Catalogue& catalogue, const Device& device);

}  // namespace vurn_core::daemon
