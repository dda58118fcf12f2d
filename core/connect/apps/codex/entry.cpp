#include "core/connect/apps/codex/entry.hpp"

namespace vurn_core::connect::apps::codex {

const AppDescriptor& descriptor() {
  static const AppDescriptor d{
      .id = "codex",
      .display_name = "Codex",
      .download_page = "developers.openai.com/codex",
      .monogram = "Cx",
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
      .follows_served_models = true,
  };
  return d;
}

}  // namespace vurn_core::connect::apps::codex
