#pragma once

// Which window may invoke which page command. The pages' commands are the 43 names below, each
// with an `allow-` and a `deny-` permission (the command's name with hyphens for underscores);
// the windows `preferences` and `setup` are granted every `allow-` permission, `connect-prompt`
// those of the eight prompt commands, `bubble_fit` and `open_preferences`, and nothing is
// granted implicitly. A command reaches the dispatcher only from one of those windows showing a
// page of the app's own origin; anything else is refused with "Command {} not allowed by ACL".
// The shell has no operations of its own for pages: listening and unlistening are served inside
// the page by the bridge.

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::ui {

// Every page command, in byte order of its name.
inline constexpr std::array<std::string_view, 43> kPageCommands = {
    "apply_update",      "bubble_fit",        "cancel_download",    "cancel_pending_tool", "catalog",
    "connect_tool",      "disconnect_tool",   "finish_setup",       "get_theme",           "invitations_on",
    "model_context_choices", "open_control",  "open_control_routing", "open_logs",         "open_preferences",
    "open_setup",        "open_verification", "open_workspace",     "prompt_back",         "prompt_check",
    "prompt_close",      "prompt_connect",    "prompt_not_now",     "prompt_restart",      "prompt_save",
    "prompt_view",       "quit_app",          "remove_model",       "request_deploy",      "run_at_login",
    "save_diagnostics",  "set_model_settings", "set_run_at_login",  "set_serving",         "set_theme",
    "setup_begin",       "setup_left",        "setup_opened",       "setup_path_selected", "setup_wait",
    "status",            "tools",             "uninstall_device",
};

// The commands the connect prompt's window may invoke.
inline constexpr std::array<std::string_view, 10> kConnectPromptCommands = {
    "bubble_fit",     "open_preferences", "prompt_back",    "prompt_check", "prompt_close",
    "prompt_connect", "prompt_not_now",   "prompt_restart", "prompt_save",  "prompt_view",
};

inline constexpr std::string_view kPreferencesLabel = "preferences";
inline constexpr std::string_view kSetupLabel = "setup";
inline constexpr std::string_view kConnectPromptLabel = "connect-prompt";
inline constexpr std::string_view kGuardAlertLabel = "guard-alert";

// One permission of the application's manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  friend bool operator==(const Permission&, const Permission&) = default;
};

inline constexpr std::string_view kAppManifestName = "__app-acl__";

// `allow-` or `deny-` and the command's permission word ("set_serving" -> "set-serving").
std::string permission_identifier(bool allow, std::string_view command);

// The application's manifest: 86 permissions by identifier.
std::map<std::string, Permission, std::less<>> app_permission_manifest();

// One grant: the window labels it covers (exact labels) and that it admits only the app's own pages.
struct Grant {
  std::vector<std::string> windows;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// The resolved table: each command with its grants (the connect prompt's first, then the main
// windows').
class AccessTable {
 public:
  AccessTable();
  // Whether `command` may run for a page of window `label`; `app_page` tells whether the page's
  // main frame is on the app's own origin.
  bool allows(std::string_view command, std::string_view label, bool app_page) const;
  const std::vector<Grant>* grants(std::string_view command) const;
  std::size_t size() const { return table_.size(); }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> table_;
};

// "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view command);

}  // namespace tessaryn::ui
