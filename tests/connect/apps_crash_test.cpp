// Each app's connect, models update and disconnect cut at every file operation: after the recovery the
// app is connected or back on its own setup as a whole, a catalog of ours has its digest in the
// note or in `.next`, and a disconnect then gives every file its original bytes with nothing of
// the agent's left.

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/connect/change.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/refresh.hpp"
#include "core/foundation/hash.hpp"
#include "tests/connect/apps_test.hpp"
#include "tests/support/kill_at.hpp"

namespace {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;
using apps_test::Fixture;
using vurn_test::kill_at::Ending;

struct Scenario {
  std::string test;  // the test's name
  std::string name;
  std::string app;
  fs::path file{};  // below the home folder
  std::optional<std::string> original{};
  // Brings the fixture to where the cut change starts (run once, in the parent).
  std::function<void(Fixture&)> before{};
  // The change to cut.
  std::function<bool(Fixture&)> change{};
  // What the file may hold after the recovery, besides its text before the change.
  std::function<std::optional<std::string>(Fixture&)> after{};
  // The file after the final disconnect; the original when none.
  std::optional<std::string> put_back{};
  // What settles the cut change; the recovery when none.
  std::function<void(Fixture&)> settle{};
  // Brings back before each cut what the files' texts do not hold (links), when set.
  std::function<void(Fixture&)> reset{};
  // Checks the home after the final disconnect besides the file's text, when set.
  std::function<void(Fixture&, const std::string& where)> check{};
};
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// The temporaries of writers left anywhere in the home folder (the connect folder and any
// folder a link leads to are in it).
std::vector<std::string> temporaries_in(const fs::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".tmp") out.push_back(fs::relative(it->path(), home).string());
  return out;
}

// Whether a change cut short is still waiting in the connect folder to be settled.
bool journal_left(const fs::path& connect_dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(connect_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto ext = it->path().extension();
    if (ext == ".prepared" || ext == ".change") return true;
  }
  return false;
}

std::optional<std::string> snapshot(const fs::path& p) { return apps_test::read_if(p); }

void restore(const fs::path& p, const std::optional<std::string>& text) {
  if (text)
    vurn_test::put(p, *text);
  else
    fs::remove(p);
}

// The connect folder and the app's folder as files and texts.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = vurn_test::slurp(it->path());
  return out;
}
void put_tree(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [name, text] : files) vurn_test::put(dir / name, text);
}

bool catalog_is_accounted_for(Fixture& f, std::string& why) {
  const fs::path catalog = f.apps.home() / ".codex" / "tessaryn-models.json";
  if (!fs::exists(catalog)) return true;
  const std::string digest = vurn_core::sha256_hex(vurn_test::slurp(catalog));
  const auto note = snapshot(f.apps.connect_dir() / "codex-catalog.sha256");
  const auto next = snapshot(f.apps.connect_dir() / "codex-catalog.sha256.next");
  if (note == digest || next == digest) return true;
  why = "the catalog's digest is neither in the note nor in .next";
  return false;
}

void run_cut(Fixture& f, const Scenario& s) {
  s.before(f);
  const fs::path target = f.apps.home() / s.file;
  const auto start_file = snapshot(target);
  const auto start_connect = tree(f.apps.connect_dir());
  const auto start_codex = tree(f.apps.home() / ".codex");
  std::size_t kills = 0;
  for (std::uint64_t n = 1; n < 400; ++n) {
    restore(target, start_file);
    put_tree(f.apps.connect_dir(), start_connect);
    if (s.app == "codex") put_tree(f.apps.home() / ".codex", start_codex);
    restore(target, start_file);
    if (s.reset) s.reset(f);
    const Ending ending = vurn_test::kill_at::run_cut_at(n, [&] { return s.change(f); });
    if (ending != Ending::Cut) {
      ASSERT_EQ(ending, Ending::Finished) << s.name << ": the change failed with step " << n << " cut";
      break;
    }
    ++kills;
    if (s.settle) {
      s.settle(f);
    } else {
      cn::recover_cut_short_changes({}, f.apps.connect_dir(), f.clock);
    }
    // Once nothing of the cut change waits any more, nothing of its writes is left either.
    if (!journal_left(f.apps.connect_dir()))
      EXPECT_EQ(temporaries_in(f.apps.home()), std::vector<std::string>{}) << s.name << ", step " << n;
    const auto now = snapshot(target);
    const auto after = s.after(f);
    EXPECT_TRUE(now == start_file || now == after) << s.name << ", step " << n << ": " << now.value_or("<none>");
    std::string why;
    EXPECT_TRUE(catalog_is_accounted_for(f, why)) << s.name << ", step " << n << ": " << why;
    auto registry = f.registry();
    auto off =
        cn::run_disconnect({}, *registry.find(s.app), f.apps.connect_dir(), f.state.used, std::nullopt, true);
    ASSERT_TRUE(off) << s.name << ", step " << n << ": " << off.error().text();
    EXPECT_EQ(snapshot(target), s.put_back ? s.put_back : s.original) << s.name << ", step " << n;
    EXPECT_TRUE(apps_test::records_of(f.apps.connect_dir(), s.app).empty()) << s.name << ", step " << n;
    EXPECT_FALSE(fs::exists(f.apps.home() / ".codex" / "tessaryn-models.json")) << s.name << ", step " << n;
    EXPECT_FALSE(fs::exists(f.apps.connect_dir() / "codex-catalog.sha256")) << s.name << ", step " << n;
    EXPECT_FALSE(fs::exists(f.apps.connect_dir() / "codex-catalog.sha256.next")) << s.name << ", step " << n;
    EXPECT_EQ(temporaries_in(f.apps.home()), std::vector<std::string>{}) << s.name << ", step " << n;
    if (s.check) s.check(f, s.name + ", step " + std::to_string(n));
  }
  EXPECT_GT(kills, 2u) << s.name;
}

std::vector<cn::OfferedModel> without(const std::vector<cn::OfferedModel>& served, const std::string& name) {
  std::vector<cn::OfferedModel> out;
  for (const auto& m : served)
    if (m.name != name) out.push_back(m);
  return out;
}

bool connect(Fixture& f, const std::string& app) {
  auto registry = f.registry();
  return cn::connect_app({}, *registry.find(app), f.apps.connect_dir(), f.state.used, f.served, {}).has_value();
}

bool disconnect(Fixture& f, const std::string& app) {
  auto registry = f.registry();
  return cn::run_disconnect({}, *registry.find(app), f.apps.connect_dir(), f.state.used, std::nullopt, true)
      .has_value();
}

// An app's file below the home folder, and its text before a case starts.
struct AppFile {
  const char* app;
  const char* file;
  const char* original;
};
constexpr AppFile kCodex{"codex", ".codex/config.toml", "model = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\n"};
constexpr AppFile kClaude{"claude", ".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n"};
constexpr AppFile kOpenCode{"opencode", ".config/opencode/opencode.json", "{\n  \"theme\": \"dark\"\n}"};

std::function<void(Fixture&)> put_original(const AppFile& on) {
  return [on](Fixture& f) { vurn_test::put(f.apps.home() / on.file, on.original); };
}
std::function<void(Fixture&)> connected(const AppFile& on) {
  return [on](Fixture& f) {
    vurn_test::put(f.apps.home() / on.file, on.original);
    ASSERT_TRUE(connect(f, on.app));
  };
}
std::function<bool(Fixture&)> connecting(const std::string& app) {
  return [app](Fixture& f) { return connect(f, app); };
}
std::function<bool(Fixture&)> disconnecting(const std::string& app) {
  return [app](Fixture& f) { return disconnect(f, app); };
}

Scenario cut(const AppFile& on, std::string test, std::string name, std::function<void(Fixture&)> before,
             std::function<bool(Fixture&)> change) {
  return {.test = std::move(test),
          .name = std::move(name),
          .app = on.app,
          .file = on.file,
          .original = on.original,
          .before = std::move(before),
          .change = std::move(change)};
}

Scenario opencode_connect() {
  return cut(kOpenCode, "OpenCodeConnect", "opencode connect", put_original(kOpenCode), connecting("opencode"));
}

// The agent's stop pass puts the app back over what a cut connect left, without a recovery first.
Scenario opencode_connect_settled_by_the_stop_pass() {
  Scenario s = opencode_connect();
  s.test = "OpenCodeConnectSettledByTheStopPass";
  s.name = "opencode connect, then the stop pass";
  s.settle = [](Fixture& f) {
    auto registry = f.registry();
    cn::UntickedFolders unticked;
    (void)cn::untick_apps_for_shutdown({}, registry, f.apps.connect_dir(), unticked);
  };
  return s;
}

// Codex's config linked to a file in a dotfiles folder that does not exist yet: the connect
// creates both behind the link, and however it is cut, the disconnect then removes them and keeps
// the link.
Scenario codex_connect_through_a_link_that_leads_nowhere() {
  Scenario s{.test = "CodexConnectThroughALinkThatLeadsNowhere",
             .name = "codex connect through a dangling link",
             .app = "codex",
             .file = ".codex/config.toml"};
  s.reset = [](Fixture& f) {
    std::error_code ec;
    fs::remove_all(f.apps.home() / "dotfiles", ec);
    fs::create_directories(f.apps.home() / ".codex");
    fs::remove(f.apps.home() / ".codex/config.toml", ec);
    fs::create_symlink("../dotfiles/codex/config.toml", f.apps.home() / ".codex/config.toml");
  };
  s.before = s.reset;
  s.change = connecting("codex");
  s.check = [](Fixture& f, const std::string& where) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(f.apps.home() / ".codex/config.toml", ec), "../dotfiles/codex/config.toml")
        << where;
    EXPECT_FALSE(fs::exists(f.apps.home() / "dotfiles")) << where;
  };
  return s;
}

// Each case: the change cut, from where its fixture starts.
std::vector<Scenario> scenarios() {
  return {
      cut(kCodex, "CodexConnectWithCatalog", "codex connect", put_original(kCodex), connecting("codex")),
      cut(kCodex, "CodexModelsUpdateRewritesTheCatalog", "codex update", connected(kCodex),
          [](Fixture& f) {
            auto registry = f.registry();
            return cn::refresh_connected_apps({}, registry, f.apps.connect_dir(), f.state,
                                              without(f.served, "llama3"), f.clock)
                .has_value();
          }),
      cut(kCodex, "CodexDisconnectPutsFileAndCatalogBackTogether", "codex disconnect", connected(kCodex),
          disconnecting("codex")),
      cut(
          kClaude, "ClaudeCodeDisconnectWithTheModelRepair", "claude disconnect",
          [](Fixture& f) {
            const fs::path file = f.apps.home() / ".claude/settings.json";
            vurn_test::put(file, kClaude.original);
            ASSERT_TRUE(connect(f, "claude"));
            // /model picked an offered model since.
            std::string text = vurn_test::slurp(file);
            vurn_test::put(file, text.substr(0, text.size() - 3) + ",\n  \"model\": \"route\"\n}\n");
          },
          disconnecting("claude")),
      opencode_connect(),
      opencode_connect_settled_by_the_stop_pass(),
      codex_connect_through_a_link_that_leads_nowhere(),
      // Claude's settings kept in a dotfiles folder and linked into ~/.claude: the writes go beside
      // the link's target, and that is where a cut one's temporary is cleared.
      cut(
          kClaude, "ClaudeCodeConnectThroughALinkIntoADotfilesFolder", "claude connect through a link",
          [](Fixture& f) {
            const fs::path kept = f.apps.home() / "dotfiles" / "claude-settings.json";
            vurn_test::put(kept, kClaude.original);
            fs::create_directories(f.apps.home() / ".claude");
            std::error_code ec;
            fs::remove(f.apps.home() / ".claude/settings.json", ec);
            fs::create_symlink("../dotfiles/claude-settings.json", f.apps.home() / ".claude/settings.json");
          },
          connecting("claude")),
  };
}

class AppsCrash : public ::testing::TestWithParam<Scenario> {
 protected:
  // The file a change leads to, from a run without cuts in a fixture of its own.
  static std::optional<std::string> reference(const Scenario& s) {
    Fixture g;
    g.apps.codex_answers(apps_test::kBundledModels, true);
    g.apps.claude_answers("[]");
    s.before(g);
    EXPECT_TRUE(s.change(g));
    auto text = snapshot(g.apps.home() / s.file);
    if (!text) return text;
    const std::string from = g.apps.home().string();
    for (auto at = text->find(from); at != std::string::npos; at = text->find(from, at + 1))
      text->replace(at, from.size(), "@HOME@");
    return text;
  }
  static std::optional<std::string> homed(Fixture& f, std::optional<std::string> text) {
    if (!text) return text;
    const std::string to = f.apps.home().string();
    for (auto at = text->find("@HOME@"); at != std::string::npos; at = text->find("@HOME@", at + to.size()))
      text->replace(at, 6, to);
    return text;
  }
  void run(Scenario s) {
    if (!vurn_test::kill_at::carried_here()) return;
    Fixture f;
    f.apps.codex_answers(apps_test::kBundledModels, true);
    f.apps.claude_answers("[]");
    const auto ref = reference(s);
    s.after = [ref](Fixture& fx) { return homed(fx, ref); };
    run_cut(f, s);
  }
};

TEST_P(AppsCrash, CutAtEveryFileOperation) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Apps, AppsCrash, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.test; });

}  // namespace
