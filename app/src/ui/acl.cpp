/*
 * Derives two tables from one command list: a manifest with an allow and a deny entry per command,
 * and an access table that maps each command to the windows granted it. The access table is filled
 * in its constructor, and the permission check consults it alone, not the manifest. A command or
 * label with no entry there is refused.
 */
#include "app/src/ui/acl.hpp"

#include <algorithm>

namespace tessaryn::ui {

std::string permission_identifier(bool allow, std::string_view command) {
  std::string id = allow ? "allow-" : "deny-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::map<std::string, Permission, std::less<>> app_permission_manifest() {
  std::map<std::string, Permission, std::less<>> manifest;
  for (auto command : kPageCommands) {
    std::string allow = permission_identifier(true, command);
    manifest.emplace(allow, Permission{allow, {std::string(command)}, {}});
  }
  for (auto command : kPageCommands) {
    std::string deny = permission_identifier(false, command);
    manifest.emplace(deny, Permission{deny, {}, {std::string(command)}});
  }
  return manifest;
}

AccessTable::AccessTable() {
  const Grant main_windows{{std::string(kPreferencesLabel), std::string(kSetupLabel)}};
  const Grant connect_prompt{{std::string(kConnectPromptLabel)}};
  for (auto command : kPageCommands) {
    auto& grants = table_[std::string(command)];
    if (std::find(kConnectPromptCommands.begin(), kConnectPromptCommands.end(), command) !=
        kConnectPromptCommands.end()) {
      // A prompt command ends up with two grants, this one first: `bubble_fit` has both,
      // `set_theme` just the main windows'.
      grants.push_back(connect_prompt);
    }
    grants.push_back(main_windows);
  }
}

const std::vector<Grant>* AccessTable::grants(std::string_view command) const {
  auto it = table_.find(command);
  return it == table_.end() ? nullptr : &it->second;
}

bool AccessTable::allows(std::string_view command, std::string_view label, bool app_page) const {
  // The origin is tested before the table, so a foreign page is refused even inside a window that
  // holds the grant.
  if (!app_page) return false;
  const auto* list = grants(command);
  if (!list) return false;
  for (const auto& grant : *list) {
    if (std::find(grant.windows.begin(), grant.windows.end(), label) != grant.windows.end()) return true;
  }
  return false;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace tessaryn::ui
