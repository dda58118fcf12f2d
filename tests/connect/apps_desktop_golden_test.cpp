// Claude Desktop's golden cases through the engine, with the real profile behind Claude's
// integration: the user's home as it stood, connected by connect_app (or, while the fake Claude
// Desktop runs, once it quits), brought up to date by refresh_connected_apps and put back by
// run_disconnect, every file under the home compared byte for byte with
// tests/fixtures/apps/claude_desktop/<case>/<stage>/ (a stage that is not there: as before).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/connect/change.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/refresh.hpp"
#include "core/connect/waiting.hpp"
#include "tests/connect/apps_test.hpp"
#include "tests/support/built.hpp"

namespace {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;
using apps_test::Fixture;

using Tree = std::map<std::string, std::string>;

// Every regular file below `top`, by its path relative to it.
Tree tree_of(const fs::path& top) {
  Tree out;
  if (!fs::exists(top)) return out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), top).string()] = vurn_test::slurp(e.path());
  }
  return out;
}

struct DesktopCase {
  std::string name;
  bool running = false;      // the fake Claude Desktop runs at the connect and the disconnect
  bool managed = false;      // an administrator's managed-settings file (empty)
  bool claude_code = false;  // `claude` on PATH, no session open
};

class DesktopGolden : public ::testing::TestWithParam<DesktopCase> {
 protected:
  Fixture f;
  fs::path dir;

  void SetUp() override {
    dir = fs::path(vurn_test::built::test_source_dir()) / "fixtures" / "apps" / "claude_desktop" / GetParam().name;
  }
  // The stage's files, or none when the case has no such stage.
  std::optional<Tree> stage(const std::string& name) const {
    if (!fs::exists(dir / name)) return std::nullopt;
    return tree_of(dir / name);
  }
  Tree home() const { return tree_of(f.apps.home()); }
  std::string expected_report(const std::string& file) const {
    std::string text = *f.read_fixture(dir / file);
    const std::string host = f.apps.host().string();
    for (auto at = text.find("@HOST@"); at != std::string::npos; at = text.find("@HOST@", at + host.size()))
      text.replace(at, 6, host);
    return text;
  }
  void apply_waiting(const cn::Registry& registry) {
    auto applied = cn::apply_closed_app_changes({}, registry, f.apps.connect_dir(), f.state, f.served);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_TRUE(cn::read_pending_changes(f.apps.connect_dir()).empty());
  }
};

constexpr std::uint32_t kDesktopPid = 700;

TEST_P(DesktopGolden, ConnectUpdateDisconnectByteForByte) {
  const DesktopCase& c = GetParam();
  f.with_claude_desktop();
  if (c.claude_code) f.apps.claude_answers("[]");
  if (c.managed) vurn_test::put(f.apps.host() / "etc/claude-desktop/managed-settings.json", "");
  const Tree before = stage("before").value_or(Tree{});
  for (const auto& [rel, text] : before) vurn_test::put(f.apps.home() / rel, text);
  const auto desktop_runs = [&](bool runs) {
    if (runs)
      f.apps.add_process(kDesktopPid, "claude-desktop", {"/opt/Claude/claude-desktop"});
    else
      f.apps.remove_process(kDesktopPid);
  };
  desktop_runs(c.running);

  auto registry = f.registry();
  const cn::Integration& claude = *registry.find("claude");
  auto connected = cn::connect_app({}, claude, f.apps.connect_dir(), f.state.used, f.served, {});
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_EQ(apps_test::report_text(*connected), expected_report("report.connect.txt"));
  if (c.running) {
    EXPECT_EQ(home(), before) << "nothing is written while Claude Desktop runs";
    desktop_runs(false);
    apply_waiting(registry);
  }
  EXPECT_EQ(home(), stage("connected").value());

  Tree last = *stage("connected");
  if (auto updated = stage("updated")) {
    std::vector<cn::OfferedModel> now;
    for (const auto& m : f.served)
      if (m.name != "llama3") now.push_back(m);
    auto refreshed = cn::refresh_connected_apps({}, registry, f.apps.connect_dir(), f.state, now, f.clock);
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    EXPECT_EQ(home(), *updated);
    last = *updated;
  }

  desktop_runs(c.running);
  auto disconnected = cn::run_disconnect({}, claude, f.apps.connect_dir(), f.state.used, std::nullopt, !c.running);
  ASSERT_TRUE(disconnected) << disconnected.error().text();
  EXPECT_EQ(apps_test::report_text(*disconnected), expected_report("report.disconnect.txt"));
  if (c.running) {
    EXPECT_EQ(home(), last) << "Claude Desktop keeps the profile until it quits";
    desktop_runs(false);
    apply_waiting(registry);
  }
  EXPECT_EQ(home(), stage("disconnected").value_or(before));
  EXPECT_TRUE(apps_test::records_of(f.apps.connect_dir(), "claude").empty());
}

std::vector<DesktopCase> desktop_cases() {
  std::vector<DesktopCase> cases(5);
  cases[0].name = "not_running";
  cases[1].name = "fresh";
  cases[2].name = "claude_folder";
  cases[3].name = "running";
  cases[3].running = true;
  cases[4].name = "managed_code";
  cases[4].managed = true;
  cases[4].claude_code = true;
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ClaudeDesktop, DesktopGolden, ::testing::ValuesIn(desktop_cases()),
                         [](const ::testing::TestParamInfo<DesktopCase>& info) { return info.param.name; });

}  // namespace
