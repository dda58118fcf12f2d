// Each coding app's golden cases through the engine: the file as the user had it, connected by
// connect_app, changed by the user or the app, brought up to date by refresh_connected_apps and put
// back by run_disconnect, compared byte for byte with tests/fixtures/apps/<app>/<case>/ (the home
// folder written as @HOME@ there).

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/connect/apps/claude_code/claude_code.hpp"
#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/apps/opencode/opencode.hpp"
#include "core/connect/change.hpp"
#include "core/connect/refresh.hpp"
#include "core/connect/upkeep.hpp"
#include "core/foundation/hash.hpp"
#include "tests/connect/apps_test.hpp"
#include "tests/support/built.hpp"
#include "tests/support/codex_bundled.hpp"

namespace {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;
using apps_test::Fixture;

// Runs each parameterised case in a Fixture of its own through connect, an optional edit, an
// optional models update and disconnect. The order matters, because each stage works on the files
// the one before it left. Expected texts come from the case's folder and are found by suffix, so
// the fixture files present there decide which optional stages run and what is compared. A
// separate test puts a large Codex list through update_connected_apps_to_serving and compares size
// and SHA-256 digests instead of fixture files. The builders near the end fill in GoldenCase,
// whose name serves both as fixture folder and as part of the test's name.
fs::path case_dir(const std::string& app, const std::string& name) {
  return fs::path(vurn_test::built::test_source_dir()) / "fixtures" / "apps" / app / name;
}

struct GoldenCase {
  std::string app;   // "claude", "codex", "opencode"
  std::string name;  // the folder of the case
  std::string file;  // the app file's name in the fixture ("config.toml")
  // Handed to connect_app after the test fills in the project path, which is known only once the
  // Fixture has a home folder.
  cn::ConnectOptions options;
  bool catalog = false;          // Codex accepts the catalog
  bool project = false;          // OpenCode: the project "~/proj"
  bool claude_config_dir = false;  // CLAUDE_CONFIG_DIR set to "~/alt-claude"
  // This flag and the next have an effect only when the case has an ".updated" file, since the
  // update stage is skipped without one.
  bool update_drops_llama = false; // the models update stops llama3
  bool update_drops_route = false; // the models update stops route
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// The engine calls are checked with ASSERT, because later stages need their result; file
// comparisons use EXPECT, so one mismatch still lets the remaining stages report theirs.
TEST_P(Golden, ConnectUpdateDisconnectByteForByte) {
  const GoldenCase& c = GetParam();
  const fs::path dir = case_dir(c.app, c.name);
  Fixture f;
  if (c.claude_config_dir) f.dirs.claude_config_dir = f.apps.home() / "alt-claude";
  if (c.catalog) f.apps.codex_answers(apps_test::kBundledModels, true);
  f.apps.claude_answers("[]");
  f.apps.opencode_answers("opencode v1.4.2");
  cn::ConnectOptions options = c.options;
  if (c.project) options.project = (f.apps.home() / "proj").string();

  fs::path target;
  if (c.app == "codex") target = f.apps.home() / ".codex" / c.file;
  if (c.app == "claude")
    target = (c.claude_config_dir ? f.apps.home() / "alt-claude" : f.apps.home() / ".claude") / c.file;
  if (c.app == "opencode")
    target = (c.project ? f.apps.home() / "proj" : f.apps.home() / ".config" / "opencode") / c.file;
  // The project folder has to exist before the connect even when the case has no ".before" file to
  // put in it.
  if (c.project) fs::create_directories(target.parent_path());

  // For example, "config.toml" with ".connected" reads config.toml.connected in the case's folder;
  // the result is empty when there is no such file.
  const auto fixture = [&](const std::string& suffix) { return f.read_fixture(dir / (c.file + suffix)); };
  if (auto before = fixture(".before")) vurn_test::put(target, *before);
  // A second config beside the target, there before the connect; the comparisons below still look
  // at c.file only.
  if (fs::exists(dir / "opencode.jsonc")) vurn_test::put(target.parent_path() / "opencode.jsonc", vurn_test::slurp(dir / "opencode.jsonc"));

  auto registry = f.registry();
  const cn::Integration& ops = *registry.find(c.app);

  auto connected = cn::connect_app({}, ops, f.apps.connect_dir(), f.state.used, f.served, options);
  ASSERT_TRUE(connected) << connected.error().text();
  // Both sides are optionals, so a case without a ".connected" file passes only if the target does
  // not exist either.
  EXPECT_EQ(apps_test::read_if(target), fixture(".connected")) << target;
  if (auto expected = f.read_fixture(dir / "report.connect.txt")) EXPECT_EQ(apps_test::report_text(*connected), *expected);

  const fs::path catalog = target.parent_path() / "tessaryn-models.json";
  if (c.app == "codex") {
    // This runs for Codex cases without a catalog too: with no fixture file, it checks that no
    // catalog was written.
    EXPECT_EQ(apps_test::read_if(catalog), f.read_fixture(dir / "tessaryn-models.json.connected"));
    const fs::path note = f.apps.connect_dir() / "codex-catalog.sha256";
    if (c.catalog) {
      ASSERT_TRUE(fs::exists(note));
      // The note must be the bare hex digest of the catalog's bytes; even a trailing newline would
      // fail the comparison.
      EXPECT_EQ(vurn_test::slurp(note), vurn_core::sha256_hex(vurn_test::slurp(catalog)));
      EXPECT_EQ(apps_test::mode_of(note), 0600u);
      EXPECT_FALSE(fs::exists(f.apps.connect_dir() / "codex-catalog.sha256.next"));
    } else {
      EXPECT_FALSE(fs::exists(note));
    }
  }

  // Replaces the whole file behind the engine's back, so the update and the disconnect meet text
  // that the connect did not write.
  if (auto edited = fixture(".edited")) vurn_test::put(target, *edited);

  if (auto updated = fixture(".updated")) {
    std::vector<cn::OfferedModel> now;
    // A model is left out only when its flag is set and its name matches; with neither flag the
    // update runs on the full list.
    for (const auto& m : f.served)
      if (!(c.update_drops_llama && m.name == "llama3") && !(c.update_drops_route && m.name == "route")) now.push_back(m);
    auto refreshed = cn::refresh_connected_apps({}, registry, f.apps.connect_dir(), f.state, now, f.clock);
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    EXPECT_EQ(apps_test::read_if(target), updated);
    if (c.app == "codex") {
      EXPECT_EQ(apps_test::read_if(catalog), f.read_fixture(dir / "tessaryn-models.json.updated"));
      // Read without looking at c.catalog, so a Codex case with an ".updated" file needs a catalog
      // and its note.
      EXPECT_EQ(vurn_test::slurp(f.apps.connect_dir() / "codex-catalog.sha256"),
                vurn_core::sha256_hex(vurn_test::slurp(catalog)));
    }
  }

  // Stays unset unless the case has a project; then it names the same path that the connect was
  // given.
  cn::Projects projects;
  if (options.project) projects = std::vector<std::string>{*options.project};
  auto disconnected = cn::run_disconnect({}, ops, f.apps.connect_dir(), f.state.used, projects, true);
  ASSERT_TRUE(disconnected) << disconnected.error().text();
  const auto before = fixture(".before");
  const auto after = fixture(".disconnected");
  // A ".disconnected" text takes precedence, for cases that do not end on the original. With
  // neither file present, the target must be gone.
  EXPECT_EQ(apps_test::read_if(target), after ? after : before) << target;
  if (auto expected = f.read_fixture(dir / "report.disconnect.txt"))
    EXPECT_EQ(apps_test::report_text(*disconnected), *expected);
  if (c.app == "codex") {
    EXPECT_FALSE(fs::exists(catalog));
    EXPECT_FALSE(fs::exists(f.apps.connect_dir() / "codex-catalog.sha256"));
  }
  EXPECT_TRUE(apps_test::records_of(f.apps.connect_dir(), c.app).empty());
}

// Codex's list of the real one's size, through the upkeep's own call as the served models change:
// unticked while nothing serves, ticked again with one model less. The catalog the connect wrote
// and the one written again have the bytes they had before the rewrite gave its memory back.
TEST(CodexCatalogRewrite, ARealSizeListIsWrittenAgainByteForByte) {
  Fixture f;
  f.apps.codex_answers(vurn_test::codex_bundled_real_size(), true);
  auto registry = f.registry();
  auto connected = cn::connect_app({}, *registry.find("codex"), f.apps.connect_dir(), f.state.used, f.served, {});
  ASSERT_TRUE(connected) << connected.error().text();
  const fs::path catalog = f.apps.home() / ".codex" / "tessaryn-models.json";
  const fs::path note = f.apps.connect_dir() / "codex-catalog.sha256";
  ASSERT_TRUE(fs::exists(catalog));
  // Pins the exact bytes, so a change to the bundled list, the served models or the catalog's
  // formatting that alters one byte needs new expected values here and below.
  EXPECT_EQ(vurn_core::sha256_hex(vurn_test::slurp(catalog)),
            "aa573a96dca77343fe72c844f361ca00baf736df888a11302e00af37fa3af658");

  const auto stop = std::make_shared<std::atomic<bool>>(false);
  // The empty model list stands for nothing being served; the stop flag stays false through both
  // calls.
  const auto off =
      cn::update_connected_apps_to_serving({}, registry, f.apps.connect_dir(), f.state, {}, stop, f.clock);
  EXPECT_TRUE(off.changed);
  EXPECT_FALSE(off.failed);
  // Drops the first served model, so f.served must not be empty.
  const std::vector<cn::OfferedModel> fewer(f.served.begin() + 1, f.served.end());
  const auto on =
      cn::update_connected_apps_to_serving({}, registry, f.apps.connect_dir(), f.state, fewer, stop, f.clock);
  EXPECT_TRUE(on.changed);
  EXPECT_FALSE(on.failed);
  ASSERT_TRUE(fs::exists(catalog));
  const std::string again = vurn_test::slurp(catalog);
  EXPECT_EQ(again.size(), 1095841u);
  EXPECT_EQ(vurn_core::sha256_hex(again), "2c2e211d789c48b2ca2e359fc6b702116304c98bc09e9d214ae2ed699df317be");
  EXPECT_EQ(vurn_test::slurp(note), vurn_core::sha256_hex(again));
}

GoldenCase codex_case(std::string name, bool catalog = false) {
  GoldenCase c;
  c.app = "codex";
  c.name = std::move(name);
  c.file = "config.toml";
  c.catalog = catalog;
  return c;
}
GoldenCase claude_case(std::string name) {
  GoldenCase c;
  c.app = "claude";
  c.name = std::move(name);
  c.file = "settings.json";
  return c;
}
GoldenCase opencode_case(std::string name) {
  GoldenCase c;
  c.app = "opencode";
  c.name = std::move(name);
  c.file = "opencode.json";
  return c;
}

std::vector<GoldenCase> all_cases() {
  // The order counts: one entry is changed by its index below, so new cases belong after it or the
  // index must move.
  std::vector<GoldenCase> cases = {codex_case("missing"),      codex_case("empty"),       codex_case("typical_crlf"),
                                   codex_case("pasted"),       codex_case("model_changed"), claude_case("no_settings"),
                                   claude_case("user_settings"), claude_case("pick_offered"), claude_case("pick_other"),
                                   claude_case("edited"),      opencode_case("missing_global"),
                                   opencode_case("other_providers"), opencode_case("companion")};
  auto catalog = codex_case("catalog", true);
  catalog.update_drops_llama = true;
  cases.push_back(catalog);
  // Five Codex cases take indexes 0 to 4, which makes 5 the first Claude case.
  cases[5].update_drops_route = true;  // claude/no_settings
  auto dir = claude_case("config_dir");
  dir.claude_config_dir = true;
  cases.push_back(dir);
  auto project = opencode_case("project");
  project.project = true;
  cases.push_back(project);
  auto context = opencode_case("context");
  context.options.context = 65536;
  cases.push_back(context);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Apps, Golden, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           // The app's name comes first so that two apps can have a case of the
                           // same name.
                           std::string n = info.param.app + "_" + info.param.name;
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "a-b" would become "a_b"; names that differ only in punctuation would
                           // collide.
                           for (auto& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
