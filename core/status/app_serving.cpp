#include "core/status/app_serving.hpp"

#include <algorithm>

namespace vurn_core::status {

bool model_serves_apps(const ModelView& model) {
  // Only language models carry settings: no other kind is a model an app could talk to.
  if (!model.installed || !model.serving || !model.settings || !model.alias) return false;
  return model.context.has_value() && model.state != ModelState::Failed;
}

bool apps_can_be_served(const StatusSnapshot& snapshot) {
  if (snapshot.serving_via) return true;
  return std::any_of(snapshot.models.begin(), snapshot.models.end(), model_serves_apps);
}

}  // namespace vurn_core::status
