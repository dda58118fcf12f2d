/*
 * Builds Claude's descriptor on the first call and returns a reference to that same constant
 * object each time, so the ClaudeIntegration constructor and other callers share one set of names
 * and capability flags.
 */
#include "core/connect/apps/claude_code/entry.hpp"

namespace vurn_core::connect::apps::claude_code {

const AppDescriptor& descriptor() {
  static const AppDescriptor d{
      .id = "claude",
      .display_name = "Claude",
      .download_page = "claude.ai/download",
      .monogram = "Cl",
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
      .follows_served_models = true,
  };
  return d;
}

}  // namespace vurn_core::connect::apps::claude_code
