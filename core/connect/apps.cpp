#include "core/connect/apps.hpp"

#include "core/connect/apps/claude_code/entry.hpp"
#include "core/connect/apps/codex/entry.hpp"
#include "core/connect/apps/opencode/entry.hpp"

namespace vurn_core::connect {

namespace {

constexpr AppEntry kApps[] = {
    {apps::opencode::descriptor, apps::opencode::integration},
    {apps::claude_code::descriptor, apps::claude_code::integration},
    {apps::codex::descriptor, apps::codex::integration},
};

}  // namespace

std::string local_api_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::span<const AppEntry> known_apps() { return kApps; }

const AppDescriptor* descriptor_for_app(std::string_view id) {
  for (const AppEntry& app : kApps) {
    if (app.descriptor().id == id) return &app.descriptor();
  }
  return nullptr;
}

std::vector<std::string> app_ids() {
  std::vector<std::string> out;
  for (const AppEntry& app : kApps) out.emplace_back(app.descriptor().id);
  return out;
}

std::string app_id_list() {
  std::string out;
  for (const AppEntry& app : kApps) {
    if (!out.empty()) out += ", ";
    out += app.descriptor().id;
  }
  return out;
}

}  // namespace vurn_core::connect
