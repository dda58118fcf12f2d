#include "core/connect/apps/opencode/entry.hpp"

namespace vurn_core::connect::apps::opencode {

const AppDescriptor& descriptor() {
  static const AppDescriptor d{
      .id = "opencode",
      .display_name = "OpenCode",
      .download_page = "opencode.ai",
      .monogram = "OC",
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
      .follows_served_models = false,
  };
  return d;
}

}  // namespace vurn_core::connect::apps::opencode
