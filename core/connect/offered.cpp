#include "core/connect/offered.hpp"

#include <algorithm>

namespace vurn_core::connect {

std::string route_label(const OfferedModel& model) {
  if (model.route == RouteKind::Label) return model.label + " via Tessaryn";
  return (model.display_name ? *model.display_name : model.name) + " via Tessaryn";
}

std::vector<const OfferedModel*> rank_offered_models(std::span<const OfferedModel> models) {
  std::vector<const OfferedModel*> ranked;
  ranked.reserve(models.size());
  for (const auto& m : models) ranked.push_back(&m);
  std::stable_sort(ranked.begin(), ranked.end(), [](const OfferedModel* a, const OfferedModel* b) {
    const bool a_tools = a->tools.value_or(true);
    const bool b_tools = b->tools.value_or(true);
    if (a_tools != b_tools) return a_tools;
    if (a->context.has_value() != b->context.has_value()) return a->context.has_value();
    if (a->context && *a->context != *b->context) return *a->context > *b->context;
    return a->name < b->name;
  });
  return ranked;
}

const OfferedModel* find_offered(std::span<const OfferedModel> models, std::string_view name) {
  for (const auto& m : models) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Result<std::string, CoreError> resolve_app_model(std::span<const OfferedModel> models,
                                                 const std::optional<std::string>& requested) {
  if (models.empty()) {
    return fail(CoreError::app_change(
        "no_model_served", "no language model is serving on this device; deploy one and turn on serving in Brennix"));
  }
  if (requested) {
    if (find_offered(models, *requested)) return *requested;
    std::string names;
    for (const auto& m : models) {
      if (!names.empty()) names += ", ";
      names += m.name;
    }
    return fail(CoreError::app_change("model_not_offered",
                                      "'" + *requested + "' isn't serving here; choose one of: " + names));
  }
  return rank_offered_models(models).front()->name;
}

std::optional<std::string> choose_app_model(std::span<const OfferedModel> models,
                                            const std::optional<std::string>& preferred,
                                            const std::optional<std::string>& second) {
  if (preferred && find_offered(models, *preferred)) return preferred;
  if (second && find_offered(models, *second)) return second;
  if (models.empty()) return std::nullopt;
  return rank_offered_models(models).front()->name;
}

}  // namespace vurn_core::connect
