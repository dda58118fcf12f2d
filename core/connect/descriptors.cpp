#include "core/connect/descriptors.hpp"

namespace vurn_core::connect {

Result<void, CoreError> unsupported_options_error(const AppDescriptor& app, const GivenOptions& given) {
  std::string refused;
  auto refuse = [&](bool was_given, bool taken, const char* option) {
    if (!was_given || taken) return;
    if (!refused.empty()) refused += ", ";
    refused += option;
  };
  refuse(given.model, app.takes_model, "--model");
  refuse(given.context, app.takes_context, "--context");
  refuse(given.project, app.takes_project, "--project");
  refuse(given.print, app.takes_print, "--print");
  if (refused.empty()) return {};
  return fail(CoreError::other(std::string(app.display_name) + " takes no " + refused));
}

}  // namespace vurn_core::connect
