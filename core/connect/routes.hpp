#pragma once

// The models offered to coding apps under the routing in force: each serving model with a label
// saying where its requests go, or, when a route decides for every request, the single entry
// "route" standing for it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/descriptors.hpp"
#include "core/connect/offered.hpp"
#include "core/policy/document.hpp"
#include "core/routing/placement.hpp"

namespace vurn_core::connect {

// One model as its status shows it.
struct ServedModelView {
  std::string name;  // the serving name
  std::optional<std::string> display_name;
  std::optional<std::uint32_t> context;
  std::optional<bool> tools;
  bool serving = true;  // serving now
};

// What is in force: the fixed route, and the routing policy when one is installed.
struct RoutingView {
  policy::Route fixed_route;
  const policy::RoutingPolicyDocument* policy = nullptr;
};

inline constexpr std::uint32_t kRouteEntryContext = 131072;

// The serving models, all with the label of the route in force.
std::vector<OfferedModel> format_route_destination(const std::vector<ServedModelView>& served,
                                                   const RoutingView& routing);
// What apps are offered: the serving models, or the single "route" entry.
std::vector<OfferedModel> describe_app_route(const std::vector<ServedModelView>& served, const RoutingView& routing);
// The telemetry round's list: describe_app_route relabelled by the placement in force, when known.
std::vector<OfferedModel> summarize_app_routes(const std::vector<ServedModelView>& served, const RoutingView& routing,
                                               const std::optional<routing::Placement>& placement);

// At most one note on how the routing in force treats the app's requests: Anthropic's features
// billed to the organisation for an app that speaks Anthropic Messages, or cloud providers other
// than OpenAI failing for an app that sends OpenAI Responses requests.
std::optional<std::string> routing_notes_for_app(const AppDescriptor& app, const RoutingView& routing);

}  // namespace vurn_core::connect
