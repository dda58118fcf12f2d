#include "core/daemon/state.hpp"

#include <algorithm>
#include <limits>

namespace vurn_core::daemon {

EffectiveDesiredState::EffectiveDesiredState(const state::desired::DesiredState& desired, bool device_unknown)
    : view_(&desired) {
  if (!device_unknown) return;
  owned_.emplace(desired);
  owned_->routing = policy::Route{};
  owned_->routing_policy.reset();
  owned_->peer_serving_enabled = false;
  view_ = &*owned_;
}

void replace_app_list(Apps& st, std::vector<connect::OfferedModel> tools, bool failed, bool retry_soon,
                      runtime::Instant now) {
  st.connected_tools_seen = std::move(tools);
  if (failed) {
    if (st.connected_tools_failures < std::numeric_limits<std::uint32_t>::max()) ++st.connected_tools_failures;
    const std::uint32_t shift = std::min<std::uint32_t>(st.connected_tools_failures, 6);
    const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(15) * (1u << shift), std::chrono::seconds(600));
    st.connected_tools_next_update = now + wait;
  } else {
    st.connected_tools_failures = 0;
    st.connected_tools_next_update.reset();
    if (retry_soon) st.connected_tools_next_update = now + std::chrono::seconds(60);
  }
}

}  // namespace vurn_core::daemon
