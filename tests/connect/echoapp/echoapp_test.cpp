// A fifth app added by its own folder and one line of the list: the command line's names, the
// pages' rows and the engine's connect and disconnect all take it from the registry, and its file
// comes back byte for byte.

#include <gtest/gtest.h>

#include <vector>

#include "core/connect/change.hpp"
#include "core/connect/rows.hpp"
#include "tests/connect/apps_test.hpp"
#include "tests/connect/echoapp/echoapp.hpp"

namespace {

using namespace apps_test;
namespace fs = std::filesystem;

struct WithEchoApp : Fixture {
  std::vector<cn::AppEntry> entries = [] {
    std::vector<cn::AppEntry> all(cn::known_apps().begin(), cn::known_apps().end());
    all.push_back(echoapp::kEntry);  // the one line that adds the app
    return all;
  }();
  cn::UserApps apps_here{setup(), clock, state, entries};
  fs::path config = apps.home() / ".echoapp" / "config.json";
  fs::path root = apps.connect_dir().parent_path().parent_path();
};

TEST(EchoApp, TheListIsTheRegistrysAndTheFifthAppComesLast) {
  WithEchoApp f;
  std::vector<std::string> ids;
  for (const auto& app : f.apps_here.registry.all()) ids.push_back(app->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"opencode", "claude", "codex", "echoapp"}));
  EXPECT_EQ(cn::app_ids(), (std::vector<std::string>{"opencode", "claude", "codex"})) << "only the test adds it";
  EXPECT_EQ(cn::app_id_list(), "opencode, claude, codex");

  auto rows = cn::list_tools(f.apps_here.registry, f.root, f.state.used, {}, nullptr);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(rows->back().id, "echoapp");
  EXPECT_EQ(rows->back().name, "EchoApp");
}

TEST(EchoApp, ConnectsAndDisconnectsThroughTheEngineByteForByte) {
  const std::optional<std::string> befores[] = {
      std::nullopt,
      std::string("{\n  \"theme\": \"dark\",\n  \"provider\": {\"name\": \"own\"}\n}\n"),
      std::string("{\"theme\":\"dark\"}"),
  };
  for (const auto& before : befores) {
    SCOPED_TRACE(before.value_or("(no file)"));
    WithEchoApp f;
    if (before) vurn_test::put(f.config, *before);
    const cn::Integration* app = f.apps_here.registry.find("echoapp");
    ASSERT_NE(app, nullptr);

    auto connected = cn::connect_app({}, *app, f.apps.connect_dir(), f.state.used, f.served, {});
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_EQ(connected->lines, (std::vector<std::string>{"Connected EchoApp in ~/.echoapp/config.json."}));
    const std::string written = vurn_test::slurp(f.config);
    EXPECT_NE(written.find("\"base_url\": \"http://127.0.0.1:8100/v1\""), std::string::npos) << written;
    const auto records = records_of(f.apps.connect_dir(), "echoapp");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, cn::AppState::Connected);
    EXPECT_EQ(records[0].path, f.config);

    auto back = cn::run_disconnect({}, *app, f.apps.connect_dir(), f.state.used, std::nullopt, false);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(read_if(f.config), before);
    EXPECT_TRUE(records_of(f.apps.connect_dir(), "echoapp").empty());
  }
}

}  // namespace
