// `connect`, `disconnect`, `finish-disconnects` and `uninstall`'s disconnect through the command
// runner: the coding apps are the stand-in programs on a PATH of their own, with a home folder and
// a host root (its /proc) of their own; the agent is scripted on the control socket.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "app/src/connect.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/procs.hpp"
#include "core/connect/records.hpp"
#include "core/connect/user_apps.hpp"
#include "core/foundation/hash.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/cli/harness.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/kill_at.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_test;
using namespace tessaryn;
namespace fs = std::filesystem;
namespace cn = vurn_core::connect;

const Request kConnectChanged{Request::ConnectChanged{}};

std::string golden(const std::string& app, const std::string& name, const fs::path& home) {
  std::string text = slurp(fs::path(vurn_test::built::test_source_dir()) / "fixtures" / "apps" / app / name);
  for (auto at = text.find("@HOME@"); at != std::string::npos; at = text.find("@HOME@", at + home.string().size())) {
    text.replace(at, 6, home.string());
  }
  return text;
}

// The runner over a data root and the stand-in apps, on the real clock: the apps' programs run as
// children, which a manual clock would hold.
struct Apps {
  TempDir dir;
  FakeApps apps;
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  std::ostringstream out;
  std::ostringstream err;
  CliContext ctx{dir.path(), out, err, rt::Clock::system()};
  std::optional<ScriptedAgent> agent;
  ScopedEnv serve_port{"TESSARYN_SERVE_PORT", std::nullopt};

  Apps() {
    ctx.dirs = apps.dirs();
    apps.opencode_answers("opencode v1.4.2");
    apps.claude_answers("[]");
    apps.codex_answers("{\"models\": []}", false);
  }
  fs::path home() const { return apps.home(); }
  fs::path connect_dir() const { return cn::connect_state_dir(dir.path()); }
  fs::path opencode_config() const { return home() / ".config" / "opencode" / "opencode.json"; }
  fs::path codex_config() const { return home() / ".codex" / "config.toml"; }
  fs::path codex_catalog() const { return home() / ".codex" / "tessaryn-models.json"; }

  // The agent's own registry over the stand-in apps, as its shutdown uses it.
  cn::Registry registry() {
    cn::AppsSetup setup;
    setup.dirs = ctx.dirs;
    setup.api_base = "http://127.0.0.1:8100";
    setup.gateway_port = 8120;
    setup.connect_dir = connect_dir();
    return cn::apps_registry(setup, inspector, ctx.clock, *ctx.connect);
  }
  // What a stopping agent does: every connected app put back and listed to be ticked again.
  // A connect of `app` run in a child that the kill library ends at its nth file operation.
  vurn_test::kill_at::Ending connect_cut_at(std::uint64_t n, const std::string& app,
                                            const cn::OfferedModel& model) {
    const auto apps = registry();
    return vurn_test::kill_at::run_cut_at(n, [&] {
      return cn::connect_app({}, *apps.find(app), connect_dir(), ctx.connect->used, {model}, {}).has_value();
    });
  }
  void untick_for_shutdown() {
    cn::UntickedFolders unticked;
    auto done = cn::untick_apps_for_shutdown({}, registry(), connect_dir(), unticked);
    ASSERT_TRUE(done) << done.error().text();
  }
  // The change records the last command sent to the agent, as "<app> <step>" lines.
  std::vector<std::string> sent_changes() {
    std::vector<std::string> out;
    for (const auto& r : agent->received()) {
      const auto* changes = std::get_if<Request::AppChanges>(&r.value);
      if (!changes) continue;
      out.clear();
      for (const auto& c : changes->reports) {
        const auto* resolved = std::get_if<vurn_core::status::ipc::Report::Resolved>(&c.step);
        out.push_back(c.app + " " + vurn_core::status::ipc::change_action_word(c.action) + " " +
                      (resolved ? vurn_core::status::ipc::change_outcome_word(resolved->outcome) : "requested"));
      }
    }
    return out;
  }
  cn::ProcessInspector inspector{apps.dirs().host_root, rt::Clock::system()};

  // An agent serving one language model on port 8100.
  ScriptedAgent& serving() {
    auto& a = agent.emplace(dir.path());
    a.on(Request{Request::Status{}}, ScriptedAgent::answer(Reply{serving_language_model()}));
    return a;
  }

  CommandResult run(CliCommand c) {
    out.str("");
    err.str("");
    return rt::block_on(runtime, run_cli_command(std::move(c), ctx));
  }
  CommandResult connect(std::string tool, std::optional<fs::path> project = std::nullopt) {
    CliCommand::Connect c;
    c.tool = std::move(tool);
    c.project = std::move(project);
    return run(CliCommand{c});
  }
  CommandResult list() {
    CliCommand::Connect c;
    c.list = true;
    return run(CliCommand{c});
  }
  CommandResult disconnect(std::optional<std::string> tool, std::optional<fs::path> project = std::nullopt) {
    CliCommand::Disconnect d;
    d.all = !tool;
    d.tool = std::move(tool);
    d.project = std::move(project);
    return run(CliCommand{d});
  }
};

std::string error_of(const CommandResult& r) { return CliHarness::error_of(r); }

// Codex's built-in list with one entry the catalog can be made from.
std::string apps_test_bundled() {
  return R"({"models": [{"slug": "gpt-5", "visibility": "list", "priority": 5, "base_instructions": "Be helpful.",
    "experimental_supported_tools": []}]})";
}

TEST(ConnectHelpers, RecordStems) {
  const std::pair<const char*, const char*> cases[] = {
      {"codex.change", "codex"},          {"codex-1.prepared", "codex"},       {"paused.damaged", "paused apps"},
      {"claude-0a1b2c3d.json", "claude"}, {"my-app-0a1b2c3d.json", "my-app"}, {"pending.damaged", "paused apps"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(change_record_stem(fs::path("/c") / name), stem) << name;
}

TEST(ConnectHelpers, ChangeJournalFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"codex.change", true}, {"codex-1.prepared", true}, {".change", false},
      {"x.changes", false},   {"x.json", false},          {"change", false},
  };
  for (const auto& [name, journal] : cases) EXPECT_EQ(is_change_journal_file(fs::path("/c") / name), journal) << name;
}

TEST(ConnectHelpers, RefusedOptionsNameTheAppById) {
  // The agent's own registry over the stand-in apps' home: the options each app takes are its own.
  Apps t;
  cn::ProcessInspector inspector(t.ctx.dirs.host_root, t.ctx.clock);
  cn::AppsSetup setup;
  setup.dirs = t.ctx.dirs;
  setup.api_base = "http://127.0.0.1:8100";
  setup.gateway_port = 8120;
  setup.connect_dir = t.connect_dir();
  const auto registry = cn::apps_registry(setup, inspector, t.ctx.clock, *t.ctx.connect);
  struct Case {
    const char* app;
    std::vector<std::pair<std::string_view, bool>> given;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"codex", {{"--project", true}}, "codex takes no --project"},
      {"claude", {{"--model", true}, {"--context", true}, {"--project", true}, {"--print", true}},
       "claude takes no --context, --project"},
      {"opencode", {{"--model", true}, {"--context", true}, {"--project", true}, {"--print", true}}, std::nullopt},
      {"codex", {{"--context", false}, {"--project", false}}, std::nullopt},
      {"codex", {{"--other", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = unsupported_options_error(*registry.find(c.app), c.given);
    if (c.error) {
      ASSERT_FALSE(checked) << c.app;
      EXPECT_EQ(checked.error().text(), *c.error);
    } else {
      EXPECT_TRUE(checked) << c.app;
    }
  }
}

TEST(ConnectCommand, ListWithNothingConnectedNamesTheThreeApps) {
  Apps t;
  t.serving();
  ASSERT_TRUE(t.list());
  EXPECT_EQ(t.out.str(), "No apps are connected. Connect one with `tessaryn connect <app>` (opencode, claude, codex).\n");
}

TEST(ConnectCommand, RefusalsBeforeAnythingIsWritten) {
  Apps t;
  t.serving();
  struct Case {
    std::function<CommandResult()> run;
    std::string error;
  };
  const Case cases[] = {
      {[&] { return t.connect("codex", fs::path(".")); }, "codex takes no --project"},
      {[&] { return t.connect("opencode", fs::path("")); },
       "io: the project folder is empty; name a folder after --project, or give it alone for this one"},
      {[&] { return t.connect("opencode", t.home() / "nowhere"); },
       "io: the project folder " + (t.home() / "nowhere").string() + " doesn't exist"},
      {[&] { return t.connect("Codex"); }, "unknown app Codex"},
      {[&] { return t.disconnect("claude", fs::path("x")); }, "claude takes no --project"},
      {[&] { return t.disconnect("opencode", fs::path("")); },
       "io: the project folder is empty; name a folder after --project, or give it alone for this one"},
      {[&] { return t.disconnect("Codex"); }, "unknown app Codex"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r);
    if (!c.error.empty()) EXPECT_EQ(error_of(r), c.error);
    EXPECT_TRUE(error_of(r).rfind("io: ", 0) == 0 || !c.error.empty()) << error_of(r);
  }
  EXPECT_FALSE(fs::exists(t.opencode_config()));
  EXPECT_FALSE(fs::exists(t.codex_config()));
  // The agent hears of every attempt.
  EXPECT_EQ(t.agent->count(kConnectChanged), std::size(cases));
}

// The agent says what the Apps page and the connect prompt say: a model whose load failed, or that
// the engine doesn't run yet, serves no app; nothing is written for one.
TEST(ConnectCommand, AModelThatServesNoAppIsNotConnectedTo) {
  struct Case {
    const char* name;
    std::function<void(vurn_core::status::ModelView&)> arrange;
    std::string error;  // empty: connected
  };
  const Case cases[] = {
      {"failed to load",
       [](auto& m) {
         m.state = vurn_core::status::ModelState::Failed;
         m.load_error = "the model file is damaged";
       },
       "Qwen3 Coder didn't load, so no model can answer OpenCode now; `tessaryn status` shows why"},
      {"not run by the engine yet", [](auto& m) { m.context.reset(); },
       "Qwen3 Coder isn't running yet, so no model can answer OpenCode now; try again in a moment"},
      {"parked until a request comes", [](auto& m) { m.state = vurn_core::status::ModelState::Idle; }, ""},
      {"run by the engine, its context unknown",
       [](auto& m) {
         m.context.reset();
         m.state = vurn_core::status::ModelState::Loaded;
       },
       ""},
  };
  for (const Case& c : cases) {
    Apps t;
    auto& agent = t.agent.emplace(t.dir.path());
    auto snapshot = serving_language_model();
    c.arrange(snapshot.models[0]);
    agent.on(Request{Request::Status{}}, ScriptedAgent::answer(Reply{snapshot}));
    auto r = t.connect("opencode");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << error_of(r);
      EXPECT_TRUE(fs::exists(t.opencode_config())) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_of(r), c.error) << c.name;
    EXPECT_FALSE(fs::exists(t.opencode_config())) << c.name;
  }
}

TEST(ConnectCommand, WithoutAnAgentOnlyAPreviewWithAModelWorks) {
  Apps t;
  CliCommand::Connect c;
  c.tool = "opencode";
  auto r = t.run(CliCommand{c});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_of(r), "Tessaryn Vurn isn't running; start it with `tessaryn service start`");

  c.print = true;
  c.model = "qwen3-coder";
  for (const auto& [port, expected] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "8100"},
                                       {std::string("9311"), "9311"}}) {
    // The serve port as the program's start reads it into the settings.
    ScopedEnv env("TESSARYN_SERVE_PORT", port);
    t.ctx.settings = vurn_core::facts::read_settings();
    auto printed = t.run(CliCommand{c});
    ASSERT_TRUE(printed) << error_of(printed);
    EXPECT_NE(t.out.str().find("\"baseURL\": \"http://127.0.0.1:" + expected + "/v1\""), std::string::npos)
        << t.out.str();
    EXPECT_NE(t.out.str().find("\"qwen3-coder\""), std::string::npos);
    EXPECT_EQ(t.err.str(),
              "note: connecting changes ~/.config/opencode/opencode.json\n"
              "note: qwen3-coder's context size is unknown; OpenCode assumes 32K.\n");
  }
  EXPECT_FALSE(fs::exists(t.opencode_config())) << "a preview writes nothing";
}

TEST(ConnectCommand, ConnectListThenDisconnectPutsTheFileBack) {
  Apps t;
  auto& agent = t.serving();
  const std::string before = golden("codex", "typical_crlf/config.toml.before", t.home());
  put(t.codex_config(), before);

  auto connected = t.connect("codex");
  ASSERT_TRUE(connected) << error_of(connected);
  EXPECT_NE(slurp(t.codex_config()), before);
  EXPECT_NE(t.out.str().find("Undo with `tessaryn disconnect codex`.\n"), std::string::npos) << t.out.str();
  EXPECT_EQ(agent.count(kConnectChanged), 1u);
  // The change's records went to the agent after the notice.
  const auto received = agent.received();
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(std::holds_alternative<Request::AppChanges>(received.back().value));

  ASSERT_TRUE(t.list());
  EXPECT_EQ(t.out.str().rfind("codex            Settings saved", 0), 0u) << t.out.str();

  ASSERT_TRUE(t.disconnect("codex"));
  EXPECT_EQ(slurp(t.codex_config()), golden("codex", "typical_crlf/config.toml.disconnected", t.home()));
  EXPECT_EQ(agent.count(kConnectChanged), 2u);

  // Without the agent the list still shows the apps, marked.
  ASSERT_TRUE(t.connect("codex"));
  agent.stop();
  ASSERT_TRUE(t.list());
  EXPECT_NE(t.out.str().find(" (agent not running)  "), std::string::npos) << t.out.str();
}

TEST(ConnectCommand, AConfigTomlOfOnlyAByteOrderMarkKeepsItWhileConnected) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string before : {"\xEF\xBB\xBF", "\xEF\xBB\xBF\n", "\xEF\xBB\xBF\r\n\n"}) {
    Apps t;
    t.serving();
    put(t.codex_config(), before);
    ASSERT_TRUE(t.connect("codex")) << error_of(t.connect("codex"));
    const std::string connected = slurp(t.codex_config());
    EXPECT_EQ(connected.rfind(bom + "model_provider = \"tessaryn\"", 0), 0u) << connected;
    // Edited since, the disconnect takes only its settings out, and the mark stays.
    const std::string theirs = "[projects.\"/w\"]\ntrust_level = \"trusted\"\n";
    put(t.codex_config(), connected + theirs);
    ASSERT_TRUE(t.disconnect("codex"));
    EXPECT_EQ(slurp(t.codex_config()), bom + theirs);
  }
}

TEST(ConnectCommand, ConfigTomlKeepsItsFinalLineBreakAndARefusalSaysWhatToDo) {
  Apps t;
  t.serving();
  ScopedEnv home("HOME", t.home().string());
  put(t.codex_config(), "model = \"gpt-5\"\n");
  ASSERT_TRUE(t.connect("codex"));
  std::string text = slurp(t.codex_config());
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "e\n") << text;  // "generate_memories = false", one line break

  // What a person appends starts a line of its own, and survives the disconnect.
  const std::string theirs = "[projects.\"/w\"]\ntrust_level = \"trusted\"\n";
  put(t.codex_config(), text + theirs);
  auto undone = t.disconnect("codex");
  ASSERT_TRUE(undone) << error_of(undone);
  text = slurp(t.codex_config());
  EXPECT_EQ(text.rfind("model = \"gpt-5\"\n", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - theirs.size()), theirs) << text;
  EXPECT_EQ(text.find("tessaryn"), std::string::npos) << text;

  // A file that no longer reads as TOML: the disconnect refuses with what a person can do.
  ASSERT_TRUE(t.connect("codex"));
  put(t.codex_config(), slurp(t.codex_config()) + "broken = \n");
  auto refused = t.disconnect("codex");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused).rfind("~/.codex/config.toml isn't valid TOML now, so Vurn leaves it as it is; fix the "
                                    "file and disconnect again, or take these settings out yourself: model_provider, "
                                    "model, ",
                                    0),
            0u)
      << error_of(refused);
  EXPECT_EQ(error_of(refused).find("--print"), std::string::npos);

  // A damaged record is named the way people see their files.
  put(t.codex_config(), "model = \"gpt-5\"\n");
  put(cn::record_file_path(t.connect_dir(), "codex", t.codex_config()), "{");
  auto damaged = t.connect("codex");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(error_of(damaged).rfind("Vurn's record of ~/.codex/config.toml is damaged (", 0), 0u) << error_of(damaged);
}

// The model the kill tests' connects point an app at.
cn::OfferedModel coder_model() {
  cn::OfferedModel model;
  model.name = "qwen3-coder";
  model.context = 131072;
  model.tools = true;
  return model;
}

TEST(ConnectCommand, AConnectCutShortIsSettledBeforeTheList) {
  // Killed at each file operation in turn, the connect leaves Codex's file pointed at the agent
  // or not; whichever it is, the next list says so, and nothing half-done is left behind.
  if (!vurn_test::kill_at::carried_here()) return;
  const std::string before = "model = \"gpt-5\"\n";
  const cn::OfferedModel model = coder_model();
  bool finished = false;
  for (std::uint64_t n = 1; n < 400 && !finished; n += 3) {
    Apps t;
    put(t.codex_config(), before);
    const auto ending = t.connect_cut_at(n, "codex", model);
    finished = ending == vurn_test::kill_at::Ending::Finished;
    ASSERT_NE(ending, vurn_test::kill_at::Ending::Failed) << "cut at " << n;
    t.serving();
    ASSERT_TRUE(t.list()) << "cut at " << n;
    const bool pointed = slurp(t.codex_config()).find("tessaryn") != std::string::npos;
    const bool listed = t.out.str().rfind("codex ", 0) == 0;
    EXPECT_EQ(listed, pointed) << "cut at " << n << ": " << t.out.str();
    if (!pointed) EXPECT_EQ(slurp(t.codex_config()), before) << "cut at " << n;
    EXPECT_FALSE(cn::has_cut_short_changes(t.connect_dir())) << "cut at " << n;
  }
  EXPECT_TRUE(finished) << "the connect never ran to its end";
}

// The entries below a folder: folders as such, files with their bytes.
std::map<std::string, std::string> entries_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out[fs::relative(it->path(), dir).string()] = it->is_directory() ? "folder" : "file: " + slurp(it->path());
  return out;
}

// Whether config.toml and the catalog go together after a change settled: both Codex's own as
// before, or config.toml pointed at the agent and naming the catalog, which is whole and noted as
// ours. `connected`, when given, is the one text a connected config.toml may have.
std::string codex_files_mismatch(Apps& t, const std::optional<std::string>& original,
                                 const std::optional<std::string>& connected,
                                 const std::optional<std::string>& catalog_text) {
  const auto read = [](const fs::path& p) {
    return fs::exists(p) ? std::optional<std::string>(slurp(p)) : std::nullopt;
  };
  const auto config = read(t.codex_config());
  const auto catalog = read(t.codex_catalog());
  if (config == original) return catalog ? "the catalog stayed beside the person's own config.toml" : "";
  if (!config || config->find("model_provider = \"tessaryn\"") == std::string::npos)
    return "config.toml is neither the person's nor connected: " + config.value_or("<none>");
  if (connected && config != connected)
    return "config.toml is connected, but not as the connect writes it: " + *config;
  if (config->find("model_catalog_json = \"" + t.codex_catalog().string() + "\"") == std::string::npos)
    return "config.toml doesn't name the catalog: " + *config;
  if (!catalog) return "config.toml names a catalog that isn't there";
  if (catalog_text && catalog != catalog_text) return "the catalog isn't whole: " + *catalog;
  const std::string digest = vurn_core::sha256_hex(*catalog);
  const auto note = read(t.connect_dir() / "codex-catalog.sha256");
  const auto next = read(t.connect_dir() / "codex-catalog.sha256.next");
  if (note != digest && next != digest) return "the catalog's digest is noted nowhere";
  return "";
}

// `connect codex` (or `disconnect codex`) killed at each of its file operations in turn, over a
// home without ~/.codex and over one with a config.toml of the person's own; what is left is
// settled by `connect --list`, by the upkeep's recovery or by the next command. Then config.toml
// and its catalog go together, Codex's queries left nothing in ~/.codex, and a disconnect leaves
// the home as it was before the connect.
void cut_codex_command_at_every_file_operation(bool connect) {
  const cn::OfferedModel model = coder_model();
  // Under the sanitizers these cut runs together take longer than the test's limit (a cut child of
  // theirs can wait out its bound); the plain build runs every one.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  return;
#endif
#endif
  struct Start {
    const char* name;
    std::optional<std::string> config;  // none: no ~/.codex at all
  };
  const Start starts[] = {{"no ~/.codex", std::nullopt}, {"a config.toml of one's own", "model = \"gpt-5\"\n"}};
  enum class Settle { List, Upkeep, NextCommand };
  for (const Start& start : starts) {
    {
      const std::string what = std::string(connect ? "connect" : "disconnect") + " over " + start.name;
      // The texts a connect writes, from one run without a cut (the home's path made a marker).
      std::optional<std::string> connected, catalog_text;
      std::string reference_home;
      {
        Apps r;
        r.apps.codex_answers(apps_test_bundled(), true);
        if (start.config) put(r.codex_config(), *start.config);
        ASSERT_EQ(r.connect_cut_at(1u << 30, "codex", model), vurn_test::kill_at::Ending::Finished) << what;
        connected = slurp(r.codex_config());
        catalog_text = slurp(r.codex_catalog());
        reference_home = r.home().string();
      }
      bool finished = false;
      std::size_t cuts = 0;
      for (std::uint64_t n = 1; n < 400 && !finished; ++n) {
        const std::string where = what + ", cut at " + std::to_string(n);
        Apps t;
        t.apps.codex_answers(apps_test_bundled(), true);
        if (start.config) put(t.codex_config(), *start.config);
        const auto home_before = entries_below(t.home());
        std::string ours = *connected;
        for (auto at = ours.find(reference_home); at != std::string::npos; at = ours.find(reference_home, at + 1))
          ours.replace(at, reference_home.size(), t.home().string());
        if (!connect) ASSERT_EQ(t.connect_cut_at(1u << 30, "codex", model), vurn_test::kill_at::Ending::Finished);
        const auto ending = vurn_test::kill_at::run_cut_at(n, [&] {
          const auto apps = t.registry();
          if (connect)
            return cn::connect_app({}, *apps.find("codex"), t.connect_dir(), t.ctx.connect->used, {model}, {})
                .has_value();
          return cn::run_disconnect({}, *apps.find("codex"), t.connect_dir(), t.ctx.connect->used, std::nullopt,
                                    false)
              .has_value();
        });
        ASSERT_NE(ending, vurn_test::kill_at::Ending::Failed) << where;
        finished = ending == vurn_test::kill_at::Ending::Finished;
        cuts += finished ? 0 : 1;
        const auto settle = static_cast<Settle>(n % 3);
        t.serving();
        if (finished || settle == Settle::List) {
          ASSERT_TRUE(t.list()) << where << ": " << error_of(t.list());
        } else if (settle == Settle::Upkeep) {
          cn::settle_cut_short_changes(t.connect_dir(), t.ctx.clock);
        } else {
          auto next = connect ? t.connect("codex") : t.disconnect("codex");
          ASSERT_TRUE(next) << where << ": " << error_of(next);
        }
        EXPECT_FALSE(cn::has_cut_short_changes(t.connect_dir())) << where;
        const bool exact = settle != Settle::NextCommand || finished;
        EXPECT_EQ(codex_files_mismatch(t, start.config, exact ? std::optional(ours) : std::nullopt,
                                       exact ? catalog_text : std::nullopt),
                  "")
            << where;
        for (const auto& [name, kind] : entries_below(t.home() / ".codex"))
          EXPECT_TRUE(name == "config.toml" || name == "tessaryn-models.json")
              << where << ": " << name << " was left in ~/.codex";

        auto off = t.disconnect("codex");
        ASSERT_TRUE(off) << where << ": " << error_of(off);
        EXPECT_EQ(entries_below(t.home()), home_before) << where;
      }
      EXPECT_TRUE(finished) << what << " never ran to its end";
      EXPECT_GT(cuts, 10u) << what;
    }
  }
}

TEST(ConnectCommand, ACodexConnectCutAtAnyFileOperationLeavesItsFilesMatchingAndNothingBehind) {
  if (!vurn_test::kill_at::carried_here()) return;
  cut_codex_command_at_every_file_operation(true);
}

TEST(ConnectCommand, ACodexDisconnectCutAtAnyFileOperationLeavesItsFilesMatchingAndNothingBehind) {
  if (!vurn_test::kill_at::carried_here()) return;
  cut_codex_command_at_every_file_operation(false);
}

TEST(ConnectCommand, AFileThatCantBeSavedIsNamed) {
  Apps t;
  t.serving();
  ScopedEnv home("HOME", t.home().string());
  const std::string before = "model = \"gpt-5\"\n";
  put(t.codex_config(), before);
  // An immutable folder refuses the new file even to root, as a read-only one does to its user.
  struct Immutable {
    fs::path folder;
    bool on = false;
    ~Immutable() {
      if (on) (void)std::system(("chattr -i '" + folder.string() + "'").c_str());
    }
  } immutable{t.home() / ".codex"};
  immutable.on = std::system(("chattr +i '" + immutable.folder.string() + "' 2>/dev/null").c_str()) == 0;
  if (!immutable.on) GTEST_SKIP() << "this file system has no immutable folders";
  auto r = t.connect("codex");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_of(r),
            "~/.codex/config.toml couldn't be saved (Operation not permitted), so Vurn left it as it is; check that "
            "you may write to it and its folder, then try again");
  EXPECT_EQ(slurp(t.codex_config()), before);
}

std::size_t records_count(const fs::path& connect_dir, const std::string& app) {
  std::size_t n = 0;
  if (auto listed = cn::list_connected_apps(connect_dir))
    for (const auto& a : *listed) n += a.tool == app ? 1 : 0;
  return n;
}

// The lines of the list that name an app.
std::size_t lines_naming(const std::string& text, const std::string& id) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(id + " ", 0) == 0) ++n;
  return n;
}

TEST(ConnectCommand, TheListShowsClaudeOnceForBothItsParts) {
  // Claude Code and Claude Desktop are two parts of one app, with a record each; the list has one
  // line for them, also after a connect cut short at a file operation (every third, spread over the
  // whole connect: the crash tests cut at every one, and each cut here is a program's run).
  Apps t;
  t.serving();
  t.apps.claude_desktop_installed();
  t.apps.pgrep_exits(1);  // Claude Desktop isn't running
  fs::create_directories(t.home() / ".config");
  ASSERT_TRUE(t.connect("claude")) << t.err.str();
  ASSERT_GE(records_count(t.connect_dir(), "claude"), 2u) << "one record per part";
  t.out.str("");
  ASSERT_TRUE(t.list());
  EXPECT_EQ(lines_naming(t.out.str(), "claude"), 1u) << t.out.str();

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Under the sanitizers these cut runs together take longer than the test's limit; the plain
  // build runs them.
  return;
#endif
#endif
  if (!vurn_test::kill_at::carried_here()) return;
  const cn::OfferedModel model = coder_model();
  bool finished = false;
  for (std::uint64_t n = 1; n < 400 && !finished; n += 3) {
    Apps c;
    c.apps.claude_desktop_installed();
    c.apps.pgrep_exits(1);
    fs::create_directories(c.home() / ".config");
    const auto ending = c.connect_cut_at(n, "claude", model);
    finished = ending == vurn_test::kill_at::Ending::Finished;
    ASSERT_NE(ending, vurn_test::kill_at::Ending::Failed) << "cut at " << n;
    c.serving();
    ASSERT_TRUE(c.list()) << "cut at " << n;
    EXPECT_LE(lines_naming(c.out.str(), "claude"), 1u) << "cut at " << n << ": " << c.out.str();
  }
  EXPECT_TRUE(finished) << "the connect never ran to its end";
}

// A config.toml of many tables, past the size whose texts are kept beside the record.
std::string large_codex_config() {
  std::string text = "# my settings\nmodel = \"gpt-5\"\napproval_policy = \"on-request\"\n";
  for (int i = 0; text.size() < 3 * cn::kKeptTextMinBytes; ++i) {
    const std::string n = std::to_string(i);
    text.append("\n[profiles.p").append(n).append("]  # project ").append(n).append("\nmodel = \"model-");
    text.append(n).append("\"\ntools.web_search = true\n");
  }
  return text;
}

std::set<std::string> kept_texts(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (cn::is_kept_text_name(e.path().filename().string())) out.insert(e.path().filename().string());
  return out;
}

std::string kept_name(const std::string& text) { return vurn_core::sha256_hex(text) + ".text"; }

TEST(ConnectCommand, TheListGivesEachAppOneLineWithItsOneState) {
  // A disconnect waiting for Claude Code's sessions to end, and Codex's record whose kept original
  // text is damaged (which its disconnect refuses): each app is named once, in that state.
  Apps t;
  t.serving();
  const fs::path settings = t.home() / ".claude" / "settings.json";
  put(settings, "{\"theme\": \"dark\"}\n");
  ASSERT_TRUE(t.connect("claude")) << error_of(t.connect("claude"));
  t.apps.claude_answers(R"([{"sessionId":"s1","cwd":"/w"}])");
  ASSERT_TRUE(t.disconnect("claude"));
  ASSERT_EQ(cn::read_pending_changes(t.connect_dir()).size(), 1u) << t.out.str() << t.err.str();

  const std::string before = large_codex_config();
  put(t.codex_config(), before);
  ASSERT_TRUE(t.connect("codex"));
  put(t.connect_dir() / kept_name(before), "damaged");
  ASSERT_FALSE(t.disconnect("codex"));

  ASSERT_TRUE(t.list()) << error_of(t.list());
  const std::string listed = t.out.str();
  EXPECT_EQ(lines_naming(listed, "claude"), 1u) << listed;
  EXPECT_NE(listed.find("claude           Disconnect pending."), std::string::npos) << listed;
  EXPECT_EQ(lines_naming(listed, "codex"), 1u) << listed;
  EXPECT_NE(listed.find("codex            needs recovery: Vurn's record can't be read"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("); take Vurn's settings out of Codex's settings yourself, then delete the record\n"),
            std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("Settings saved"), std::string::npos) << listed;
}

TEST(ConnectCommand, AContextGivenOnceIsNamedInTheNoteAsLongAsItStays) {
  // The model has 32K; --context 16384 tells OpenCode less, and a later connect without the option
  // keeps it: the note names the option and how to drop it, not the model's settings.
  Apps t;
  auto& agent = t.agent.emplace(t.dir.path());
  auto snapshot = serving_language_model();
  snapshot.models[0].context = 32768;
  agent.on(Request{Request::Status{}}, ScriptedAgent::answer(Reply{snapshot}));
  const std::string note =
      "note: OpenCode is told qwen3-coder has 16K of context, from --context 16384; OpenCode needs 32K or more. "
      "Connect again with --context 32768 or more, or disconnect OpenCode and connect it again without --context "
      "to "
      "use the model's own size.\n";
  CliCommand::Connect c;
  c.tool = "opencode";
  c.context = 16384;
  for (const bool given : {true, false}) {
    auto r = t.run(CliCommand{c});
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_NE(t.err.str().find(note), std::string::npos) << "given: " << given << "\n" << t.err.str();
    EXPECT_EQ(t.err.str().find("Raise it in the model's settings"), std::string::npos) << t.err.str();
    EXPECT_NE(t.out.str().find("Tessaryn Vurn doesn't change this file on its own as models are deployed or stop "
                               "serving; connect again to refresh its list of models.\n"),
              std::string::npos)
        << t.out.str();
    c.context.reset();
  }
  ASSERT_TRUE(t.disconnect("opencode"));
  ASSERT_TRUE(t.connect("opencode"));
  EXPECT_EQ(t.err.str().find("from --context"), std::string::npos) << t.err.str();
}

TEST(ConnectCommand, TheListSaysInASentenceWhatItSettledFirst) {
  // A change cut short between OpenCode's file and its record, found by the list: the person reads
  // what was done with it, in words, beside the list.
  struct Case {
    const char* file_now;
    const char* note;
  };
  const Case cases[] = {
      {"after", "note: Vurn finished a change to ~/.config/opencode/opencode.json that was cut short.\n"},
      {"before", "note: Vurn undid a change to ~/.config/opencode/opencode.json that was cut short.\n"},
      {"edited",
       "note: ~/.config/opencode/opencode.json changed after a change to it was cut short, so Vurn left "
       "it as it is.\n"},
  };
  for (const auto& c : cases) {
    Apps t;
    ScopedEnv home("HOME", t.home().string());
    const fs::path app = t.opencode_config();
    put(app, c.file_now);
    const fs::path record = cn::record_file_path(t.connect_dir(), "opencode", app);
    cn::Record r;
    r.tool = "opencode";
    r.path = app.string();
    r.written = "after";
    r.prior = vc::json::Value::object();
    put(cn::prepared_file_path(record),
        *cn::prepared_to_json({app.string(), "before", "after", std::nullopt, *cn::record_to_json(r)}));
    ASSERT_TRUE(t.list()) << c.file_now;
    EXPECT_EQ(t.err.str(), c.note) << c.file_now;
    EXPECT_FALSE(cn::has_cut_short_changes(t.connect_dir())) << c.file_now;
  }
}

TEST(ConnectCommand, AProjectThroughALinkIsUndoneThroughTheLink) {
  Apps t;
  t.serving();
  const fs::path real = t.home() / "work";
  fs::create_directories(real);
  fs::create_directory_symlink(real, t.home() / "link");

  auto connected = t.connect("opencode", t.home() / "link");
  ASSERT_TRUE(connected) << error_of(connected);
  EXPECT_TRUE(fs::exists(real / "opencode.json"));
  EXPECT_NE(t.out.str().find("Undo with `tessaryn disconnect opencode --project ~/work`.\n"), std::string::npos)
      << t.out.str();

  auto undone = t.disconnect("opencode", t.home() / "link");
  ASSERT_TRUE(undone) << error_of(undone);
  EXPECT_FALSE(fs::exists(real / "opencode.json")) << t.out.str();
}

TEST(ConnectCommand, PrintShowsEveryFileItNamesAndTheModelNotes) {
  Apps t;
  auto snapshot = serving_language_model();
  snapshot.models[0].context = 8192;
  t.agent.emplace(t.dir.path()).on(Request{Request::Status{}}, ScriptedAgent::answer(Reply{snapshot}));
  t.apps.codex_answers(apps_test_bundled(), true);
  CliCommand::Connect c;
  c.tool = "codex";
  c.print = true;
  auto r = t.run(CliCommand{c});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(t.err.str(),
            "note: connecting changes ~/.codex/config.toml, ~/.codex/tessaryn-models.json\n"
            "note: qwen3-coder has 8K of context; Codex works best with 32K or more. Raise it in the model's "
            "settings.\n");
  const std::string out = t.out.str();
  EXPECT_EQ(out.rfind("==> ~/.codex/config.toml <==\n", 0), 0u) << out;
  EXPECT_NE(out.find("model = \"qwen3-coder\"\n"), std::string::npos) << out;
  const auto catalog = out.find("\n\n==> ~/.codex/tessaryn-models.json <==\n{\n");
  ASSERT_NE(catalog, std::string::npos) << out;
  EXPECT_NE(out.find("\"slug\": \"qwen3-coder\"", catalog), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "}\n");
  EXPECT_FALSE(fs::exists(t.home() / ".codex")) << "a preview writes nothing";

  // A Codex that doesn't read the catalog gets none from the connect: the preview shows none.
  t.apps.codex_answers(apps_test_bundled(), false);
  auto unread = t.run(CliCommand{c});
  ASSERT_TRUE(unread) << error_of(unread);
  EXPECT_EQ(t.err.str().rfind("note: connecting changes ~/.codex/config.toml\n", 0), 0u) << t.err.str();
  EXPECT_EQ(t.out.str().find("model_catalog_json"), std::string::npos) << t.out.str();
  EXPECT_EQ(t.out.str().find("==>"), std::string::npos) << t.out.str();
  EXPECT_FALSE(fs::exists(t.home() / ".codex")) << "a preview writes nothing";
}

TEST(ConnectCommand, AnAppThatCantConnectWithoutItsProgramSaysSoOnce) {
  Apps t;
  t.serving();
  fs::remove(t.apps.bin() / "claude");
  auto r = t.connect("claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_of(r).rfind("Claude isn't on this computer; get it from ", 0), 0u) << error_of(r);
  EXPECT_EQ(t.err.str(), "");
}

TEST(ConnectCommand, ListNamesTheModelAsTheConnectDid) {
  Apps t;
  auto snapshot = serving_language_model();
  snapshot.models[0].model_name = "tiny-llama.gguf";
  snapshot.models[0].alias = "tiny";
  snapshot.models[0].display_name.reset();
  t.agent.emplace(t.dir.path()).on(Request{Request::Status{}}, ScriptedAgent::answer(Reply{snapshot}));
  ASSERT_TRUE(t.connect("codex"));
  EXPECT_NE(t.out.str().find("Default model: tiny "), std::string::npos) << t.out.str();
  ASSERT_TRUE(t.list());
  EXPECT_NE(t.out.str().find(" · tiny  "), std::string::npos) << t.out.str();
  EXPECT_EQ(t.out.str().find("gguf"), std::string::npos) << t.out.str();
}

TEST(ConnectCommand, AnAppNotFoundIsConnectedAllTheSame) {
  Apps t;
  t.serving();
  fs::remove(t.apps.bin() / "codex");
  auto r = t.connect("codex");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(t.err.str().rfind("note: Codex wasn't found on this computer; get it from https://", 0), 0u) << t.err.str();
  EXPECT_TRUE(fs::exists(t.codex_config()));
}

TEST(DisconnectCommand, AnAppWaitingForAModelStaysOff) {
  Apps t;
  cn::Paused paused;
  paused.tool = "codex";
  ASSERT_TRUE(cn::write_paused_apps(t.connect_dir(), {paused}));
  ASSERT_TRUE(t.list());
  EXPECT_EQ(t.out.str(), "codex            waiting for a model to serve; Codex uses its own models until then\n");
  auto r = t.disconnect("codex");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(t.out.str(), "Codex stays off when a model serves again.\n");
  EXPECT_TRUE(cn::read_paused_apps(t.connect_dir()).empty());
}

TEST(DisconnectCommand, APausedAppIsTakenOffAsAChangeWithWhatItsUntickLeft) {
  // Codex connected with its model catalog, then put back by the agent's shutdown: the catalog
  // stays for the tick again. Disconnecting it now is a change like any other, and leaves
  // ~/.codex as it was before the connect.
  Apps t;
  t.serving();
  t.apps.codex_answers(apps_test_bundled(), true);
  const std::string before = "model = \"gpt-5\"\n";
  put(t.codex_config(), before);
  ASSERT_TRUE(t.connect("codex"));
  ASSERT_TRUE(fs::exists(t.codex_catalog()));
  t.untick_for_shutdown();
  ASSERT_EQ(slurp(t.codex_config()), before);
  ASSERT_TRUE(fs::exists(t.codex_catalog()));

  auto r = t.disconnect("codex");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(t.out.str(), "Codex stays off when a model serves again.\n");
  EXPECT_EQ(t.err.str(), "");
  EXPECT_TRUE(cn::read_paused_apps(t.connect_dir()).empty());
  EXPECT_FALSE(fs::exists(t.codex_catalog()));
  EXPECT_FALSE(fs::exists(t.connect_dir() / "codex-catalog.sha256"));
  EXPECT_EQ(slurp(t.codex_config()), before);
  EXPECT_EQ(t.sent_changes(), (std::vector<std::string>{"codex disconnect requested", "codex disconnect applied"}));
}

TEST(DisconnectCommand, APausedCodexLeavesNoFolderItsConnectMade) {
  // ~/.codex made by the connect, kept by the stopping agent's untick for the catalog: taken off
  // while the agent is stopped, or ticked again by it first, the disconnect leaves no ~/.codex.
  for (const bool ticked_again : {false, true}) {
    Apps t;
    t.serving();
    t.apps.codex_answers(apps_test_bundled(), true);
    ASSERT_TRUE(t.connect("codex"));
    t.untick_for_shutdown();
    ASSERT_FALSE(fs::exists(t.codex_config()));
    ASSERT_TRUE(fs::exists(t.codex_catalog()));
    if (ticked_again) {
      auto again = cn::retick_connected_apps({}, t.registry(), t.connect_dir(), {}, {coder_model()});
      ASSERT_TRUE(again && again->size() == 1u) << ticked_again;
      ASSERT_TRUE(fs::exists(t.codex_config()));
    }
    auto r = t.disconnect("codex");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_FALSE(fs::exists(t.home() / ".codex")) << "ticked again: " << ticked_again;
    EXPECT_FALSE(fs::exists(t.connect_dir() / "codex-catalog.folder")) << "ticked again: " << ticked_again;
  }
}

TEST(DisconnectCommand, AllKeepsPausedAppsOff) {
  // Apps put back by a stopped agent are no connection, but they would come back at its next
  // start: `--all` takes every one of them off that list, projects included.
  Apps t;
  t.serving();
  t.apps.codex_answers(apps_test_bundled(), true);
  const fs::path project = t.home() / "proj";
  fs::create_directories(project);
  ASSERT_TRUE(t.connect("codex"));
  ASSERT_TRUE(t.connect("opencode", project));
  t.untick_for_shutdown();
  ASSERT_EQ(cn::read_paused_apps(t.connect_dir()).size(), 2u);

  auto r = t.disconnect(std::nullopt);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(t.out.str(),
            "OpenCode stays off when a model serves again.\n"
            "Codex stays off when a model serves again.\n");
  EXPECT_TRUE(cn::read_paused_apps(t.connect_dir()).empty());
  EXPECT_FALSE(fs::exists(t.codex_catalog()));
  EXPECT_FALSE(fs::exists(project / "opencode.json"));

  // Nothing is left to do the second time.
  ASSERT_TRUE(t.disconnect(std::nullopt));
  EXPECT_EQ(t.out.str(), "No apps are connected.\n");
}

TEST(DisconnectCommand, ClaudeDesktopLeavesNoFolderItCreated) {
  Apps t;
  t.serving();
  t.apps.claude_desktop_installed();
  t.apps.pgrep_exits(1);  // Claude Desktop isn't running
  const fs::path config = t.home() / ".config";
  fs::create_directories(config);
  ASSERT_TRUE(t.connect("claude"));
  ASSERT_TRUE(fs::exists(config / "Claude-3p" / "configLibrary" / "_meta.json")) << t.out.str() << t.err.str();

  auto r = t.disconnect("claude");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(fs::exists(config / "Claude-3p")) << t.out.str();
  EXPECT_TRUE(fs::exists(config)) << "it was there before";
}

TEST(DisconnectCommand, CodexLeavesItsFolderAsItWasAndNamesTheLastModelOnlyWhenItMatters) {
  Apps t;
  t.serving();
  t.apps.codex_answers(apps_test_bundled(), true);
  ASSERT_TRUE(t.connect("codex"));
  ASSERT_TRUE(fs::exists(t.codex_catalog()));
  auto r = t.disconnect("codex");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(fs::exists(t.home() / ".codex")) << "the connect made it";

  struct Case {
    std::string before;
    bool hint;
  };
  const Case cases[] = {
      {"model = \"gpt-5\"\n", false},            // Codex starts on the file's own model again
      {"approval_policy = \"never\"\n", true},  // it may start on the one it used last
  };
  for (const auto& c : cases) {
    put(t.codex_config(), c.before);
    ASSERT_TRUE(t.connect("codex"));
    ASSERT_TRUE(t.disconnect("codex"));
    EXPECT_EQ(slurp(t.codex_config()), c.before);
    EXPECT_EQ(t.out.str().find("A new Codex session may still start on qwen3-coder") != std::string::npos, c.hint)
        << c.before << t.out.str();
    EXPECT_TRUE(fs::exists(t.home() / ".codex")) << "it was there before";
  }
}

TEST(DisconnectCommand, ALargeConfigsTextsAreKeptOnceAndGoWithItsRecord) {
  Apps t;
  t.serving();
  const std::string before = large_codex_config();
  put(t.codex_config(), before);
  ASSERT_TRUE(t.connect("codex"));
  const std::string written = slurp(t.codex_config());
  ASSERT_NE(written, before);
  EXPECT_EQ(kept_texts(t.connect_dir()), (std::set<std::string>{kept_name(before), kept_name(written)}));
  const fs::path record = cn::record_file_path(t.connect_dir(), "codex", t.codex_config());
  EXPECT_LT(fs::file_size(record), 4096u) << slurp(record);
  ASSERT_TRUE(t.list());
  EXPECT_EQ(t.out.str().rfind("codex            Settings saved", 0), 0u) << t.out.str();
  // Connected again over itself: the text it wrote before is nobody's now.
  put(t.codex_config(), written + "\n[mine]\nkey = 1\n");
  ASSERT_TRUE(t.connect("codex"));
  const std::string again = slurp(t.codex_config());
  EXPECT_EQ(kept_texts(t.connect_dir()), (std::set<std::string>{kept_name(before), kept_name(again)}));

  put(t.codex_config(), written);
  auto r = t.disconnect("codex");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(kept_texts(t.connect_dir()).empty());
}

TEST(DisconnectCommand, ADamagedKeptTextIsNamedWithoutAPlaceOutsideItAndTheReportStays) {
  // The text the connect wrote, kept apart, damaged: the file still holds it, so the disconnect
  // puts the original back and says all it says after any disconnect.
  Apps t;
  t.serving();
  ScopedEnv home("HOME", t.home().string());
  const std::string before = large_codex_config();
  put(t.codex_config(), before);
  ASSERT_TRUE(t.connect("codex"));
  put(t.connect_dir() / kept_name(slurp(t.codex_config())), "damaged");
  auto r = t.disconnect("codex");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(slurp(t.codex_config()), before);
  EXPECT_NE(t.out.str().find("Disconnected Codex: restored ~/.codex/config.toml.\n"), std::string::npos)
      << t.out.str();
  EXPECT_NE(t.out.str().find("New Codex sessions use your own setup; open ones keep Vurn until they end.\n"),
            std::string::npos)
      << t.out.str();

  // The original text damaged: the refusal says what is wrong with no line and column of the
  // record's, which the text it names doesn't have.
  ASSERT_TRUE(t.connect("codex"));
  put(t.connect_dir() / kept_name(before), "damaged");
  auto refused = t.disconnect("codex");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused).rfind("Vurn's record of ~/.codex/config.toml is damaged (the kept text ", 0), 0u)
      << error_of(refused);
  EXPECT_EQ(error_of(refused).find(" line "), std::string::npos) << error_of(refused);
  EXPECT_NE(slurp(t.codex_config()), before);
}

TEST(DisconnectCommand, ARecordWithItsTextsInsideAsEarlierVersionsWroteItIsUndoneTheSameWay) {
  // Each file is connected, its record turned into the form with the texts inside (and the text
  // files gone), and maybe edited by its user; the disconnect must give what it gives from a
  // record of today's form, and the file as it was when it was not edited.
  for (const bool edited : {false, true}) {
    std::string results[2];
    for (const bool inside : {false, true}) {
      Apps t;
      t.serving();
      const std::string before = large_codex_config();
      put(t.codex_config(), before);
      ASSERT_TRUE(t.connect("codex"));
      const fs::path record = cn::record_file_path(t.connect_dir(), "codex", t.codex_config());
      if (inside) {
        auto r = cn::read_connect_record<cn::Record>(record);
        ASSERT_TRUE(r);
        put(record, *cn::record_to_json(*r));
        for (const auto& name : kept_texts(t.connect_dir())) fs::remove(t.connect_dir() / name);
        ASSERT_TRUE(cn::read_connect_record<cn::Record>(record));
      }
      if (edited) put(t.codex_config(), slurp(t.codex_config()) + "\n[mine]\nkey = 1\n");
      auto d = t.disconnect("codex");
      ASSERT_TRUE(d) << error_of(d);
      results[inside] = slurp(t.codex_config());
      if (!edited) EXPECT_EQ(results[inside], before) << "inside: " << inside;
      EXPECT_FALSE(fs::exists(record));
      EXPECT_TRUE(kept_texts(t.connect_dir()).empty());
    }
    EXPECT_EQ(results[1], results[0]) << "edited: " << edited;
  }
}

TEST(DisconnectCommand, AllWithNothingConnected) {
  Apps t;
  ASSERT_TRUE(t.disconnect(std::nullopt));
  EXPECT_EQ(t.out.str(), "No apps are connected.\n");
  EXPECT_EQ(t.err.str(), "");
}

TEST(DisconnectCommand, AllCancelsWaitingChangesAndKeepsDamagedFiles) {
  Apps t;
  t.serving();
  put(t.opencode_config(), "{\"theme\": \"dark\"}\n");
  ASSERT_TRUE(t.connect("opencode"));
  ASSERT_TRUE(
      cn::record_pending_change({}, t.connect_dir(), t.ctx.connect->changes,
                                cn::new_pending("claude", cn::PendingChange::disconnect(), rt::Clock::system())));
  put(t.connect_dir() / "paused.damaged", "{");

  auto r = t.disconnect(std::nullopt);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(t.out.str().rfind("Cancelled the change waiting for Claude.\n", 0), 0u) << t.out.str();
  EXPECT_EQ(slurp(t.opencode_config()), "{\"theme\": \"dark\"}\n");
  EXPECT_TRUE(cn::read_pending_changes(t.connect_dir()).empty());
  EXPECT_NE(t.err.str().find("note: the list of apps to tick again when a model serves couldn't be read, so it's kept"),
            std::string::npos);

  // A damaged record counts.
  put(t.connect_dir() / "codex-0a1b2c3d.json", "{");
  auto damaged = t.disconnect(std::nullopt);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(error_of(damaged), "1 connection(s) couldn't be undone");
  EXPECT_NE(t.err.str().find("warning: couldn't undo codex: Vurn's record of it can't be read"), std::string::npos);
  EXPECT_TRUE(fs::exists(t.connect_dir() / "codex-0a1b2c3d.json"));
}

TEST(DisconnectCommand, UninstallPutsEveryAppBack) {
  Apps t;
  t.serving();
  const std::string codex_before = golden("codex", "typical_crlf/config.toml.before", t.home());
  put(t.codex_config(), codex_before);
  const fs::path project = t.home() / "proj";
  fs::create_directories(project);
  ASSERT_TRUE(t.connect("codex"));
  ASSERT_TRUE(t.connect("opencode"));
  ASSERT_TRUE(t.connect("opencode", project));
  ASSERT_TRUE(fs::exists(t.opencode_config()));

  t.agent->after_shutdown(Request{Request::Status{}}, ScriptedAgent::leave());
  fs::create_directories(t.dir.path() / "state");
  // The service manager and the desktop tools are the stand-in's, never this machine's.
  FakePrograms programs;
  programs.answer("systemctl", FakePrograms::Answer::exits(0));
  t.ctx.programs = &programs;
  auto r = t.run(CliCommand{CliCommand::Uninstall{true}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(slurp(t.codex_config()), golden("codex", "typical_crlf/config.toml.disconnected", t.home()));
  EXPECT_FALSE(fs::exists(t.opencode_config()));
  EXPECT_FALSE(fs::exists(project / "opencode.json"));
  EXPECT_EQ(t.out.str().find("No apps are connected."), std::string::npos);
  EXPECT_FALSE(fs::exists(t.dir.path() / "state"));
}

TEST(FinishDisconnects, ASecondCopyEndsAtOnce) {
  CliHarness h;
  const fs::path dir = cn::connect_state_dir(h.root());
  fs::create_directories(dir);
  LockHolder other(dir / "finish-disconnects.lock");
  ASSERT_TRUE(other.held());
  // The process to wait for is this one: only the lock lets the command end before 60 s.
  auto r = h.run(CliCommand{CliCommand::FinishDisconnects{static_cast<std::uint32_t>(::getpid())}});
  ASSERT_TRUE(r) << CliHarness::error_of(r);
}

TEST(FinishDisconnects, GivesUpOnTheProcessAfterAMinute) {
  CliHarness h;
  const auto start = h.clock.now();
  // The wait sleeps on the blocking pool: the clock moves whenever something sleeps on it.
  auto task = rt::spawn(h.runtime, run_cli_command(
                                       CliCommand{CliCommand::FinishDisconnects{static_cast<std::uint32_t>(::getpid())}}, h.ctx));
  // Each step waits until the waiting thread has gone back to sleep.
  std::uint64_t seen = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) {
    if (h.clock.wait_for_sleepers(1, std::chrono::milliseconds(20)) && h.clock.blocked_calls() != seen) {
      seen = h.clock.blocked_calls();
      h.clock.advance(std::chrono::milliseconds(500));
    }
  }
  ASSERT_TRUE(task.is_finished());
  auto r = std::move(*rt::block_on(h.runtime, task.join()));
  ASSERT_TRUE(r) << CliHarness::error_of(r);
  const auto waited = h.clock.now() - start;
  EXPECT_GE(waited, std::chrono::seconds(60));
  EXPECT_LT(waited, std::chrono::seconds(62));
}

TEST(FinishDisconnects, AnAgentThatCameBackKeepsTheWaitingChanges) {
  CliHarness h;
  h.start_agent();
  const fs::path dir = cn::connect_state_dir(h.root());
  cn::ChangeLog changes{h.clock};
  ASSERT_TRUE(cn::record_pending_change({}, dir, changes,
                                        cn::new_pending("codex", cn::PendingChange::disconnect(), h.clock)));
  const std::string before = slurp(dir / "pending.json");
  auto r = h.run(CliCommand{CliCommand::FinishDisconnects{0}});
  ASSERT_TRUE(r) << CliHarness::error_of(r);
  EXPECT_EQ(slurp(dir / "pending.json"), before);
  EXPECT_EQ(h.agent->count(Request{Request::Status{}}), 1u);
}

TEST(FinishDisconnects, PutsBackAnAppOnceItClosed) {
  Apps t;
  t.serving();
  const fs::path settings = t.home() / ".claude" / "settings.json";
  const std::string before = golden("claude", "user_settings/settings.json.before", t.home());
  put(settings, before);
  ASSERT_TRUE(t.connect("claude"));
  t.agent->stop();
  // A Claude Code session is open: the disconnect waits for it.
  t.apps.claude_answers(R"([{"sessionId":"s1","cwd":"/w"}])");
  ASSERT_TRUE(t.disconnect("claude"));
  ASSERT_EQ(cn::read_pending_changes(t.connect_dir()).size(), 1u) << t.out.str() << t.err.str();
  EXPECT_NE(slurp(settings), before);

  t.apps.claude_answers("[]");
  auto r = t.run(CliCommand{CliCommand::FinishDisconnects{}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(slurp(settings), golden("claude", "user_settings/settings.json.disconnected", t.home()));
  EXPECT_TRUE(cn::read_pending_changes(t.connect_dir()).empty());
}

}  // namespace
