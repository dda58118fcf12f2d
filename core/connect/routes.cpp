#include "core/connect/routes.hpp"

#include <algorithm>

#include "core/policy/providers.hpp"
#include "core/routing/describe.hpp"

namespace vurn_core::connect {

namespace {

using policy::BackupDestination;
using policy::Destination;

constexpr std::size_t kPlanStepsLooked = 5;

struct Label {
  RouteKind kind = RouteKind::OnDevice;
  std::string text;
};

Label label_of(const Destination& d) {
  if (const auto* k = std::get_if<Destination::Key>(&d.value)) return {RouteKind::Label, k->model};
  if (const auto* p = std::get_if<Destination::Peer>(&d.value)) return {RouteKind::Label, p->model + " on a peer"};
  return {RouteKind::OnDevice, {}};
}

Label route_in_force(const RoutingView& r) {
  if (!r.policy) {
    if (r.fixed_route.is_local()) return {RouteKind::OnDevice, {}};
    if (const auto* c = std::get_if<policy::Route::Cloud>(&r.fixed_route.value); c && !c->model.empty()) {
      return {RouteKind::Label, c->model};
    }
    return {RouteKind::FixedUnnamed, {}};
  }
  if (r.policy->override_) return label_of(*r.policy->override_);
  if (!r.policy->rules.empty()) return {RouteKind::ByPolicy, {}};
  return label_of(r.policy->default_);
}

OfferedModel labelled(OfferedModel m, const Label& label) {
  m.route = label.kind;
  m.label = label.kind == RouteKind::Label ? label.text : std::string();
  return m;
}

// The smallest known context among the first five steps of the default plan that name a model.
std::uint32_t route_entry_context(const RoutingView& r) {
  if (!r.policy || r.policy->override_) return kRouteEntryContext;
  std::vector<std::optional<std::uint32_t>> steps;
  if (!std::holds_alternative<Destination::Device>(r.policy->default_.value)) steps.push_back(std::nullopt);
  for (const auto& b : r.policy->default_backups) {
    if (b.model().empty()) continue;
    std::optional<std::uint32_t> context;
    std::visit([&](const auto& v) { context = v.context; }, b.value);
    steps.push_back(context);
  }
  std::optional<std::uint32_t> smallest;
  for (std::size_t i = 0; i < steps.size() && i < kPlanStepsLooked; ++i) {
    if (steps[i] && (!smallest || *steps[i] < *smallest)) smallest = steps[i];
  }
  return smallest ? std::min(*smallest, kRouteEntryContext) : kRouteEntryContext;
}

}  // namespace

std::vector<OfferedModel> format_route_destination(const std::vector<ServedModelView>& served,
                                                   const RoutingView& routing) {
  const Label label = route_in_force(routing);
  std::vector<OfferedModel> out;
  for (const auto& s : served) {
    if (!s.serving) continue;
    OfferedModel m;
    m.name = s.name;
    m.display_name = s.display_name;
    m.context = s.context;
    m.tools = s.tools;
    out.push_back(labelled(std::move(m), label));
  }
  return out;
}

std::vector<OfferedModel> describe_app_route(const std::vector<ServedModelView>& served, const RoutingView& routing) {
  const auto summary = routing::route_summary(routing.fixed_route, routing.policy);
  Label label;
  std::string display;
  if (!summary || summary->by_policy) {
    auto list = format_route_destination(served, routing);
    if (!list.empty()) return list;
  }
  if (!summary) {
    const auto first = routing::primary_destination(routing.policy);
    if (!first) return {};
    display = first->is_peer ? first->model_name + " on a peer" : first->model_name;
    label = first->by_policy ? Label{RouteKind::ByPolicy, {}} : Label{RouteKind::Label, display};
  } else {
    display = summary->is_peer ? summary->model_name + " on a peer" : summary->model_name;
    label = summary->by_policy ? Label{RouteKind::ByPolicy, {}} : route_in_force(routing);
  }
  OfferedModel route;
  route.name = "route";
  route.display_name = display;
  route.route_entry = true;
  route.tools = true;
  route.context = route_entry_context(routing);
  return {labelled(std::move(route), label)};
}

std::vector<OfferedModel> summarize_app_routes(const std::vector<ServedModelView>& served, const RoutingView& routing,
                                               const std::optional<routing::Placement>& placement) {
  auto list = describe_app_route(served, routing);
  if (!placement) return list;
  Label label;
  std::optional<std::string> local_model;
  const auto& t = placement->target.value;
  if (std::holds_alternative<routing::PlacementTarget::Local>(t)) {
    local_model = placement->model;
    label = local_model ? Label{RouteKind::Label, *local_model} : Label{RouteKind::OnDevice, {}};
  } else if (std::holds_alternative<routing::PlacementTarget::Peer>(t)) {
    label = placement->model ? Label{RouteKind::Label, *placement->model + " on a peer"}
                             : Label{RouteKind::FixedUnnamed, {}};
  } else if (const auto* c = std::get_if<routing::PlacementTarget::Cloud>(&t)) {
    label = Label{RouteKind::Label, c->model};
  }
  for (auto& m : list) {
    if (m.route == RouteKind::ByPolicy) continue;
    const Label now = local_model && m.name == *local_model ? Label{RouteKind::OnDevice, {}} : label;
    m = labelled(std::move(m), now);
  }
  return list;
}

std::optional<std::string> routing_notes_for_app(const AppDescriptor& app, const RoutingView& routing) {
  // The cloud providers in force, as the provider table knows them.
  std::vector<const policy::CloudProvider*> providers;
  auto add = [&](std::string_view id) {
    if (const auto* p = policy::cloud_provider(id)) providers.push_back(p);
  };
  auto add_destination = [&](const Destination& d) {
    if (const auto* k = std::get_if<Destination::Key>(&d.value)) add(k->provider);
  };
  if (routing.policy) {
    const auto& doc = *routing.policy;
    if (doc.override_) {
      add_destination(*doc.override_);
    } else {
      add_destination(doc.default_);
      for (std::size_t i = 0; i < doc.default_backups.size() && i < kPlanStepsLooked; ++i) {
        if (const auto* k = std::get_if<BackupDestination::Key>(&doc.default_backups[i].value)) add(k->provider);
      }
      for (const auto& rule : doc.rules) {
        add_destination(rule.to);
        for (const auto& step : rule.chain) {
          if (const auto* k = std::get_if<Destination::Key>(&step.value)) add(k->provider);
        }
      }
    }
  } else if (const auto* c = std::get_if<policy::Route::Cloud>(&routing.fixed_route.value)) {
    add(c->provider);
  }
  const std::string name(app.display_name);
  auto any = [&](auto test) { return std::any_of(providers.begin(), providers.end(), test); };
  if (app.anthropic_dialect && any([](const policy::CloudProvider* p) { return p->id == "anthropic"; })) {
    return "Requests routed to Anthropic go as " + name +
           " sends them, so any Anthropic features it turns on are billed to your organisation's key.";
  }
  if (app.openai_only_cloud && any([](const policy::CloudProvider* p) { return p->id != "openai"; })) {
    return "Requests your routing policy sends to a cloud provider other than OpenAI fail in " + name +
           " for now, with an error saying so.";
  }
  return std::nullopt;
}

}  // namespace vurn_core::connect
