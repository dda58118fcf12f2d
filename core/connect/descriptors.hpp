#pragma once

// A coding app's static description (each app's is in its folder): its id and names, where to get it, its
// configuration's schema, the keys it rewrites itself, and the flags that steer the connect command, the list of
// connected apps, the routing notes and the Claude gateway.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::connect {

// One app's static record.
struct AppDescriptor {
  std::string_view id;
  std::string_view display_name;
  std::string_view download_page;
  // The two letters the connect prompt shows in the app's tile; none: the product's mark.
  std::string_view monogram;
  std::optional<std::string_view> schema;
  std::vector<std::string> own_keys;  // keys the app rewrites itself (journal keys)
  bool takes_model = false;
  bool takes_context = false;
  bool takes_project = false;
  bool takes_print = false;
  bool edits_by_keys = false;
  bool anthropic_dialect = false;
  bool openai_only_cloud = false;
  bool needs_claude_gateway = false;
  bool session_connect = false;
  // The agent rewrites its model list when what serves changes (else only a connect writes it).
  bool follows_served_models = false;
};

// The options a connect command was given, in the order they are named in the refusal.
struct GivenOptions {
  bool model = false;
  bool context = false;
  bool project = false;
  bool print = false;
};
// The connect and disconnect commands' check of the options given: "{display name} takes no
// {options}" for those the app does not take, joined by ", " in the order above.
Result<void, CoreError> unsupported_options_error(const AppDescriptor& app, const GivenOptions& given);

}  // namespace vurn_core::connect
