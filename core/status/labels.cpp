#include "core/status/labels.hpp"

namespace vurn_core::status {

const std::string& model_label(const ModelView& model) {
  if (model.display_name) return *model.display_name;
  if (model.alias) return *model.alias;
  return model.model_name;
}

std::string format_duration(std::uint64_t secs) {
  if (secs < 60) return std::to_string(secs) + " s";
  const std::uint64_t minutes = secs / 60 + (secs % 60 != 0 ? 1 : 0);
  if (minutes < 60) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

}  // namespace vurn_core::status
