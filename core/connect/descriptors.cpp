#include "core/connect/descriptors.hpp"

namespace vurn_core::connect {

const AppDescriptor& opencode_descriptor() {
  static const AppDescriptor d{
      .id = "opencode",
      .display_name = "OpenCode",
      .download_page = "opencode.ai",
      .schema = "https://opencode.ai/config.json",
      .own_keys = {},
      .takes_model = true,
      .takes_context = true,
      .takes_project = true,
      .takes_print = true,
      .edits_by_keys = false,
      .anthropic_dialect = false,
      .openai_only_cloud = false,
      .needs_claude_gateway = false,
      .session_connect = false,
  };
  return d;
}

const AppDescriptor& claude_descriptor() {
  static const AppDescriptor d{
      .id = "claude",
      .display_name = "Claude",
      .download_page = "claude.ai/download",
      .schema = std::nullopt,
      .own_keys = {},
      .takes_model = true,
      .takes_context = false,
      .takes_project = false,
      .takes_print = true,
      .edits_by_keys = true,
      .anthropic_dialect = true,
      .openai_only_cloud = false,
      .needs_claude_gateway = true,
      .session_connect = true,
  };
  return d;
}

const AppDescriptor& codex_descriptor() {
  static const AppDescriptor d{
      .id = "codex",
      .display_name = "Codex",
      .download_page = "developers.openai.com/codex",
      .schema = std::nullopt,
      .own_keys = {"model", "model_reasoning_effort"},
      .takes_model = true,
      .takes_context = false,
      .takes_project = false,
      .takes_print = true,
      .edits_by_keys = true,
      .anthropic_dialect = false,
      .openai_only_cloud = true,
      .needs_claude_gateway = false,
      .session_connect = true,
  };
  return d;
}

const AppDescriptor* descriptor_for_app(std::string_view id) {
  for (const AppDescriptor* d : {&opencode_descriptor(), &claude_descriptor(), &codex_descriptor()}) {
    if (d->id == id) return d;
  }
  return nullptr;
}

Result<void, CoreError> check_connect_options(const AppDescriptor& app, const GivenOptions& given) {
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
