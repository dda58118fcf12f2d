// `connect` through the command runner: its refusals, what it writes and puts back, and a connect
// or disconnect of Codex cut short at each of its file operations. The coding apps are the
// stand-in programs on a PATH of their own, with a home folder and a host root (its /proc) of their
// own; the agent is scripted on the control socket.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/src/connect.hpp"
#include "tests/cli/connect_apps.hpp"
#include "tests/support/proc_fixture.hpp"

namespace {

using namespace vurn_test;
using namespace tessaryn;

const Request kConnectChanged{Request::ConnectChanged{}};

TEST(ConnectHelpers, RecordStems) {
  const std::pair<const char*, const char*> cases[] = {
      {"codex.change", "codex"},          {"codex-1.prepared", "codex"},      {"paused.damaged", "paused apps"},
      {"claude-0a1b2c3d.json", "claude"}, {"my-app-0a1b2c3d.json", "my-app"}, {"pending.damaged", "waiting list"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(change_record_stem(fs::path("/c") / name), stem) << name;
}

TEST(ConnectHelpers, ChangeJournalFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"codex.change", true}, {"codex-1.prepared", true}, {".change", false},
      {"x.changes", false},   {"x.json", false},          {"change", false},
  };
  for (const auto& [name, journal] : cases)
    EXPECT_EQ(is_change_journal_file(fs::path("/c") / name), journal) << name;
}

TEST(ConnectCommand, RefusedOptionsNameTheAppAndEveryOptionItTakesNot) {
  // The agent's own registry over the stand-in apps' home: the options each app takes are its own,
  // and a refusal names the app and every option given that it does not take, in their order.
  Apps t;
  t.serving();
  const auto given = [&](bool model, bool context, bool project, bool print) {
    CliCommand::Connect c;
    if (model) c.model = "qwen3-coder";
    if (context) c.context = 8192;
    if (project) c.project = t.home();
    c.print = print;
    return c;
  };
  struct Case {
    const char* app;
    CliCommand::Connect options;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"codex", given(false, true, true, false), "Codex takes no --context, --project"},
      {"claude", given(true, true, true, true), "Claude takes no --context, --project"},
      {"codex", given(true, false, true, true), "Codex takes no --project"},
      {"opencode", given(true, true, true, true), std::nullopt},
      {"codex", given(true, false, false, true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    CliCommand::Connect command = c.options;
    command.tool = c.app;
    auto r = t.run(CliCommand{command});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_of(r), *c.error);
    } else {
      EXPECT_TRUE(r) << error_of(r);
    }
  }
}

TEST(ConnectCommand, ListWithNothingConnectedNamesTheThreeApps) {
  Apps t;
  t.serving();
  ASSERT_TRUE(t.list());
  EXPECT_EQ(t.out.str(),
            "No apps are connected. Connect one with `tessaryn connect <app>` (opencode, claude, codex).\n");
}

TEST(ConnectCommand, RefusalsBeforeAnythingIsWritten) {
  Apps t;
  t.serving();
  struct Case {
    std::function<CommandResult()> run;
    std::string error;
  };
  const Case cases[] = {
      {[&] { return t.connect("codex", fs::path(".")); }, "Codex takes no --project"},
      {[&] { return t.connect("opencode", fs::path("")); },
       "io: the project folder is empty; name a folder after --project, or give it alone for this one"},
      {[&] { return t.connect("opencode", t.home() / "nowhere"); },
       "io: the project folder " + (t.home() / "nowhere").string() + " doesn't exist"},
      {[&] { return t.connect("Codex"); }, "unknown app Codex"},
      {[&] { return t.disconnect("claude", fs::path("x")); }, "Claude takes no --project"},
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
  EXPECT_EQ(error_of(r), "Tessaryn Vurn isn't running; start it with `tessaryn run`");

  c.print = true;
  c.model = "qwen3-coder";
  for (const auto& [port, expected] :
       {std::pair<std::optional<std::string>, std::string>{std::nullopt, "8100"}, {std::string("9311"), "9311"}}) {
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

// An app's process that ends while the connect looks at it (its /proc files open, then read as
// "no such process") is an app no longer running: the connect is done and says so.
TEST(ConnectCommand, AnAppProcessEndingWhileTheConnectLooksIsGone) {
  Apps t;
  t.serving();
  const EndingProcess ending(t.apps.host() / "proc", 4321);
  ASSERT_TRUE(ending.ready());
  auto connected = t.connect("opencode");
  ASSERT_TRUE(connected) << error_of(connected);
  EXPECT_TRUE(fs::exists(t.opencode_config()));
  EXPECT_EQ(t.err.str(), "");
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
  EXPECT_EQ(
      error_of(refused).rfind("~/.codex/config.toml isn't valid TOML now, so Vurn leaves it as it is; fix the "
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
  EXPECT_EQ(error_of(damaged).rfind("Vurn's record of ~/.codex/config.toml is damaged (", 0), 0u)
      << error_of(damaged);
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
      // What a whole connect and disconnect leave in the connect folder, by name.
      std::set<std::string> whole_run;
      {
        Apps r;
        r.apps.codex_answers(apps_test_bundled(), true);
        if (start.config) put(r.codex_config(), *start.config);
        ASSERT_EQ(r.connect_cut_at(1u << 30, "codex", model), vurn_test::kill_at::Ending::Finished) << what;
        connected = slurp(r.codex_config());
        catalog_text = slurp(r.codex_catalog());
        reference_home = r.home().string();
        for (const auto& [name, kind] : entries_below(r.connect_dir())) whole_run.insert(name);
        ASSERT_TRUE(r.disconnect("codex")) << what;
        for (const auto& [name, kind] : entries_below(r.connect_dir())) whole_run.insert(name);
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
        const auto ending = t.connect_cut_at(n, "codex", model, connect);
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
        // Codex's working files went with the change they were made for.
        EXPECT_FALSE(fs::exists(t.connect_dir() / "codex-home")) << where;

        auto off = t.disconnect("codex");
        ASSERT_TRUE(off) << where << ": " << error_of(off);
        EXPECT_EQ(entries_below(t.home()), home_before) << where;
        // Temporaries of the folder's own files go once they are a minute old, at any change.
        for (const auto& [name, kind] : entries_below(t.connect_dir()))
          EXPECT_TRUE(whole_run.count(name) || name.ends_with(".tmp"))
              << where << ": " << name << " was left in the connect folder";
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
  EXPECT_EQ(
      error_of(r),
      "~/.codex/config.toml couldn't be saved (Operation not permitted), so Vurn left it as it is; check that "
      "you may write to it and its folder, then try again");
  EXPECT_EQ(slurp(t.codex_config()), before);
}

}  // namespace

namespace {

// With no model serving, the way on is the device's first step: registering it when it never
// was (as `models` says), else deploying and serving a model; --print the same.
TEST(ConnectCommand, WithNoModelTheRefusalNamesTheFirstStepToTake) {
  const std::string unregistered =
      "this device isn't registered, so Brennix can't offer it a model yet; register it with `tessaryn register "
      "--registration-key <key>`";
  const std::string registered =
      "no language model is serving on this device; deploy one and turn on serving in Brennix";
  for (const bool has_session : {false, true}) {
    for (const bool print : {false, true}) {
      Apps t;
      t.ctx.settings.dev_run = false;
      auto& agent = t.agent.emplace(t.dir.path());
      agent.on(Request{Request::Status{}}, ScriptedAgent::answer(Reply{vurn_core::status::StatusSnapshot{}}));
      if (has_session) {
        vurn_core::state::session::Session s;
        s.identity.device_id = "dev";
        s.identity.api_key = "key";
        s.identity.api_url = "http://127.0.0.1:1";
        ASSERT_TRUE(vurn_core::state::session::write_session(s, t.dir.path()));
      }
      CliCommand::Connect c;
      c.tool = "codex";
      c.print = print;
      const auto r = t.run(CliCommand{c});
      ASSERT_FALSE(r);
      EXPECT_EQ(error_of(r), has_session ? registered : unregistered) << "print: " << print;
      EXPECT_FALSE(fs::exists(t.codex_config())) << "print: " << print;
    }
  }
}

}  // namespace
