#pragma once

// What the coding-app adapters' tests share: the fake apps' fixture with its user folders, process
// inspector and registry, the served list of the golden cases, and a change report as text.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/apps/claude_code/claude_code.hpp"
#include "core/connect/apps/claude_desktop/claude_desktop.hpp"
#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/apps/opencode/opencode.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/procs.hpp"
#include "core/connect/user_apps.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/files.hpp"

namespace apps_test {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;

inline constexpr const char* kApiBase = "http://127.0.0.1:8100";
inline constexpr std::uint16_t kGatewayPort = 8120;

// Codex's built-in list: two entries qualify as the template with the same priority (the later,
// gpt-4.1, is taken), the others lack instructions, have tools or a specialty, one has no slug and
// one has a served model's name.
inline constexpr const char* kBundledModels = R"({"models": [
 {"slug": "gpt-5", "display_name": "GPT-5", "visibility": "list", "priority": 5, "base_instructions": "Be helpful.",
  "experimental_supported_tools": [], "supported_reasoning_levels": [{"effort": "low"}],
  "default_reasoning_level": "medium", "upgrade": {"model": "gpt-6"}, "context_window": 272000},
 {"slug": "gpt-5-codex", "visibility": "list", "priority": 9, "base_instructions": "Code.",
  "experimental_supported_tools": ["x"]},
 {"slug": "gpt-5-mini", "visibility": "hide", "priority": 10, "base_instructions": "Mini."},
 {"slug": "special", "visibility": "list", "priority": 20, "base_instructions": "S.",
  "experimental_supported_tools": [], "model_specialty": "review"},
 {"slug": "gpt-4.1", "display_name": "GPT-4.1", "visibility": "list", "priority": 5, "base_instructions": "Old.",
  "experimental_supported_tools": [], "service_tiers": ["flex"]},
 {"display_name": "no slug"},
 {"slug": "qwen3-coder", "visibility": "list", "priority": 1, "base_instructions": "Clash.",
  "experimental_supported_tools": []}
]})";

inline cn::OfferedModel offered(std::string name, std::optional<std::string> display, std::optional<std::uint32_t> context,
                                std::optional<bool> tools, cn::RouteKind route = cn::RouteKind::OnDevice) {
  cn::OfferedModel m;
  m.name = std::move(name);
  m.display_name = std::move(display);
  m.context = context;
  m.tools = tools;
  m.route = route;
  return m;
}

// The golden cases' models: tools yes, no and not said, one without a context, the routed entry.
inline std::vector<cn::OfferedModel> golden_served() {
  std::vector<cn::OfferedModel> served;
  served.push_back(offered("qwen3-coder", "Qwen3 Coder", 131072, true));
  served.push_back(offered("llama3", std::nullopt, 40000, false));
  served.push_back(offered("gemma", "Gemma 3", std::nullopt, std::nullopt));
  auto route = offered("route", "Route", 65536, std::nullopt, cn::RouteKind::ByPolicy);
  route.route_entry = true;
  served.push_back(route);
  return served;
}

// Real time moved by a settable offset: child programs run on real time while a test jumps ahead.
class SkewClock final : public vurn_core::runtime::Clock {
 public:
  vurn_core::runtime::Instant now() const override { return system().now() + offset(); }
  vurn_core::runtime::WallTime wall_now() const override { return system().wall_now(); }
  void block_until(vurn_core::runtime::Instant deadline) override { system().block_until(deadline - offset()); }
  void skip(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }

 protected:
  vurn_core::runtime::Instant now_locked() const override { return now(); }

 private:
  std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
  std::atomic<std::int64_t> offset_ns_{0};
};

// Lines of a stand-in's call log.
inline std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Fixture {
  vurn_test::FakeApps apps;
  vurn_core::UserDirs dirs = apps.dirs();
  SkewClock clock;
  cn::EngineState state{clock};
  cn::ProcessInspector inspector{apps.host(), clock};
  std::vector<cn::OfferedModel> served = golden_served();
  std::shared_ptr<const cn::apps::claude_desktop::ClaudeDesktopProfile> desktop;

  // Claude Desktop on this computer, with its profile in the fixture's home.
  void with_claude_desktop() {
    apps.claude_desktop_installed();
    desktop = std::make_shared<const cn::apps::claude_desktop::ClaudeDesktopProfileFiles>(dirs, inspector);
  }
  std::shared_ptr<cn::apps::claude_code::ClaudeIntegration> claude() {
    return std::make_shared<cn::apps::claude_code::ClaudeIntegration>(dirs, inspector, clock, state, kGatewayPort,
                                                                      desktop, apps.connect_dir());
  }
  std::shared_ptr<cn::apps::codex::CodexIntegration> codex() {
    return std::make_shared<cn::apps::codex::CodexIntegration>(dirs, inspector, clock, kApiBase);
  }
  std::shared_ptr<cn::apps::opencode::OpenCodeIntegration> opencode() {
    return std::make_shared<cn::apps::opencode::OpenCodeIntegration>(dirs, inspector, clock, kApiBase);
  }
  cn::Registry registry() { return cn::Registry({opencode(), claude(), codex()}); }
  // What the agent builds its registry from, over the fixture's folders.
  cn::AppsSetup setup() const {
    cn::AppsSetup s;
    s.dirs = dirs;
    s.api_base = kApiBase;
    s.gateway_port = kGatewayPort;
    s.connect_dir = apps.connect_dir();
    return s;
  }

  // A fixture file with @HOME@ standing for the home folder; none when it is not there.
  std::optional<std::string> read_fixture(const fs::path& p) const {
    if (!fs::exists(p)) return std::nullopt;
    std::string text = vurn_test::slurp(p);
    const std::string home = apps.home().string();
    for (auto at = text.find("@HOME@"); at != std::string::npos; at = text.find("@HOME@", at + home.size()))
      text.replace(at, 6, home);
    return text;
  }
};

inline std::optional<std::string> read_if(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return vurn_test::slurp(p);
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The report's four lists, one "line: ", "later: ", "note: " or "warning: " line each.
inline std::string report_text(const cn::ChangeReport& r) {
  std::string out;
  for (const auto& l : r.lines) out += "line: " + l + "\n";
  for (const auto& l : r.later_lines) out += "later: " + l + "\n";
  for (const auto& l : r.notes) out += "note: " + l + "\n";
  for (const auto& l : r.warnings) out += "warning: " + l + "\n";
  return out;
}

inline std::vector<cn::ConnectedApp> records_of(const fs::path& connect_dir, const std::string& app) {
  std::vector<cn::ConnectedApp> out;
  if (auto listed = cn::list_connected_apps(connect_dir))
    for (auto& a : *listed)
      if (a.tool == app) out.push_back(std::move(a));
  return out;
}

}  // namespace apps_test
