#pragma once

// The models the agent offers to coding apps: what each app's model picker, catalog and the
// Claude gateway list, with where requests for each go under the routing in force.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::connect {

// Where requests for an offered model go.
enum class RouteKind : std::uint8_t {
  OnDevice,      // this device serves it
  ByPolicy,      // the routing policy's rules decide
  FixedUnnamed,  // a fixed route that names no model
  Label,         // a text of its own: a cloud model's name, "{model} on a peer", a fixed route's name
};

struct OfferedModel {
  std::string name;  // the name requests use
  std::optional<std::string> display_name;
  RouteKind route = RouteKind::OnDevice;
  std::string label;  // RouteKind::Label only
  std::optional<std::uint32_t> context;
  std::optional<bool> tools;  // whether it calls tools; none when not said
  bool route_entry = false;   // the single virtual entry "route"

  friend bool operator==(const OfferedModel&, const OfferedModel&) = default;
};

// The text catalogs show: "<label> via Tessaryn" for a label of its own, else "<display name or
// name> via Tessaryn".
std::string route_label(const OfferedModel& model);
// Whether this device itself serves the model.
inline bool served_on_device(const OfferedModel& model) { return model.route == RouteKind::OnDevice; }

// Preference order: tools yes or not said first, then a known context before none, larger first,
// then the name in byte order.
std::vector<const OfferedModel*> rank_offered_models(std::span<const OfferedModel> models);

// The model a connect points an app at: the requested one when offered, else the first in
// preference order; refused with `no_model_served` or `model_not_offered`.
Result<std::string, CoreError> resolve_app_model(std::span<const OfferedModel> models,
                                                 const std::optional<std::string>& requested);
// A default among preferences: the preferred name when offered, else the second preference, else
// the first in preference order; none when nothing is offered.
std::optional<std::string> choose_app_model(std::span<const OfferedModel> models,
                                            const std::optional<std::string>& preferred,
                                            const std::optional<std::string>& second);
// Whether a model of that exact name is offered.
const OfferedModel* find_offered(std::span<const OfferedModel> models, std::string_view name);

}  // namespace vurn_core::connect
