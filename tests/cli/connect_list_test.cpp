// `connect --list` through the command runner: one line per app with its one state, the notes
// it gives of the models and contexts, and the changes it settles first; `connect --print`.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/waiting.hpp"
#include "tests/cli/connect_apps.hpp"

namespace {

using namespace vurn_test;
using namespace tessaryn;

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

TEST(ConnectCommand, AClaudeCodeConnectCutShortNeverLeavesTheGatewaysPortNamedWhileNothingHoldsIt) {
  // A Claude Code connect cut at each of its file operations in turn, then settled by `connect
  // --list` with no agent. While nothing listens on the gateway's port (8120), settings.json names
  // it after no cut: one that had gone through (the file written, its record not yet) is put back,
  // said so, and listed to be ticked again, which points Claude Code at the gateway once an agent
  // serves. While the agent's gateway holds the port, such a cut is finished as ever.
  if (!vurn_test::kill_at::carried_here()) return;
  const cn::OfferedModel model = coder_model();
  const std::string original = "{\n  \"theme\": \"dark\"\n}\n";
  for (const bool gateway_held : {false, true}) {
    SCOPED_TRACE(gateway_held ? "gateway held" : "nothing on the gateway's port");
    std::size_t put_back = 0, finished_cuts = 0;
    bool ran_through = false;
    for (std::uint64_t n = 1; n < 400 && !ran_through; ++n) {
      Apps c;
      const fs::path settings = c.home() / ".claude" / "settings.json";
      put(settings, original);
      const auto ending = c.connect_cut_at(n, "claude", model);
      ASSERT_NE(ending, vurn_test::kill_at::Ending::Failed) << "cut at " << n;
      ran_through = ending == vurn_test::kill_at::Ending::Finished;
      if (ran_through) break;
      if (!gateway_held) {
        c.ctx.port_holders = [](std::uint16_t port) {
          if (port != 8120) return vurn_core::facts::loopback_port_holders(port);
          return vurn_core::facts::PortHolders({}, ::geteuid());
        };
      }
      ASSERT_TRUE(c.list()) << "cut at " << n;
      const bool names = slurp(settings).find("127.0.0.1:8120") != std::string::npos;
      const bool listed = cn::is_app_paused_everywhere(c.connect_dir(), "claude");
      if (names) {
        ++finished_cuts;
        EXPECT_TRUE(gateway_held) << "cut at " << n << ": " << slurp(settings);
        EXPECT_EQ(records_count(c.connect_dir(), "claude"), 1u) << "cut at " << n;
        continue;
      }
      EXPECT_EQ(slurp(settings), original) << "cut at " << n;
      EXPECT_EQ(records_count(c.connect_dir(), "claude"), 0u) << "cut at " << n;
      if (!listed) continue;
      ++put_back;
      EXPECT_FALSE(gateway_held) << "cut at " << n;
      EXPECT_NE(
          c.err.str().find("note: Vurn put back a change to " + settings.string() +
                           " that was cut short, as nothing of Vurn listens on the Claude gateway's port 8120 "
                           "now; Claude Code is pointed at Vurn again once it serves.\n"),
          std::string::npos)
          << "cut at " << n << ": " << c.err.str();
      auto again = cn::retick_connected_apps({}, c.registry(), c.connect_dir(), {}, {model});
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->size(), 1u) << "cut at " << n;
      EXPECT_NE(slurp(settings).find("127.0.0.1:8120"), std::string::npos) << "cut at " << n;
      EXPECT_EQ(records_count(c.connect_dir(), "claude"), 1u) << "cut at " << n;
    }
    EXPECT_TRUE(ran_through) << "the connect never ran to its end";
    // The cuts between the file's write and its record's are several: each is put back while
    // nothing holds the port, and finished while the gateway does.
    EXPECT_GE(gateway_held ? finished_cuts : put_back, 2u);
    if (!gateway_held) EXPECT_EQ(finished_cuts, 0u);
  }
}

TEST(ConnectCommand, TheListGivesEachAppOneLineWithItsOneState) {
  // A disconnect waiting for Claude Code's sessions to end, and Codex's record whose kept original
  // text is damaged (which its disconnect refuses): each app is named once, in that state.
  Apps t;
  t.serving();
  const fs::path settings = t.home() / ".claude" / "settings.json";
  put(settings, "{\"theme\": \"dark\"}\n");
  ASSERT_TRUE(t.connect("claude")) << error_of(t.connect("claude"));
  t.apps.claude_answers(R"([{"sessionId":"s1","cwd":"/w"}])");
  t.apps.claude_has_run();  // where its sessions are kept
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
  EXPECT_EQ(t.err.str().rfind("note: Codex wasn't found on this computer; get it from https://", 0), 0u)
      << t.err.str();
  EXPECT_TRUE(fs::exists(t.codex_config()));
}

}  // namespace

namespace {

// A record whose kept copy of what the app's file holds now is damaged still puts the file back:
// the list says to disconnect, and the disconnect (of the app, or of every app) restores the file
// byte for byte, the person's own settings with it. A damaged copy of the earlier text can't be
// mended, and the list keeps its advice to take the settings out by hand.
TEST(ConnectCommand, TheListGivesTheRecoveryThatWorksForADamagedRecord) {
  struct Case {
    const char* name;
    bool damage_written;
    std::optional<std::string> tool;  // none: disconnect --all
  };
  const Case cases[] = {
      {"written copy, disconnect codex", true, std::string("codex")},
      {"written copy, disconnect --all", true, std::nullopt},
      {"earlier copy", false, std::string("codex")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Apps t;
    t.serving();
    const std::string before = large_codex_config();
    put(t.codex_config(), before);
    ASSERT_TRUE(t.connect("codex"));
    const std::string after = slurp(t.codex_config());
    put(t.connect_dir() / kept_name(c.damage_written ? after : before), "damaged");
    t.out.str("");
    ASSERT_TRUE(t.list()) << error_of(t.list());
    const std::string listed = t.out.str();
    EXPECT_EQ(lines_naming(listed, "codex"), 1u) << listed;
    EXPECT_NE(listed.find("codex            needs recovery: Vurn's record can't be read"), std::string::npos)
        << listed;
    const std::string by_hand =
        "; take Vurn's settings out of Codex's settings yourself, then delete the record\n";
    const std::string disconnect = "; `tessaryn disconnect codex` still puts Codex's file back as it was\n";
    EXPECT_EQ(listed.find(by_hand) != std::string::npos, !c.damage_written) << listed;
    EXPECT_EQ(listed.find(disconnect) != std::string::npos, c.damage_written) << listed;

    auto undone = t.disconnect(c.tool);
    EXPECT_EQ(bool(undone), c.damage_written) << (undone ? t.err.str() : error_of(undone));
    if (!c.damage_written) continue;
    EXPECT_EQ(slurp(t.codex_config()), before) << t.out.str() << t.err.str();
    EXPECT_TRUE(cn::list_damaged_connect_files(t.connect_dir()).empty());
    EXPECT_EQ(records_count(t.connect_dir(), "codex"), 0u);
  }
}

// A damaged list of waiting changes is named for what it is, with what the person can do, in the
// list and in the disconnect of every app; a damaged list of apps to tick again keeps its words.
TEST(ConnectCommand, ADamagedListOfWaitingChangesIsNamedForWhatItIs) {
  Apps t;
  put(t.connect_dir() / "pending.damaged", "[{");
  put(t.connect_dir() / "paused.damaged", "[{");
  ASSERT_TRUE(t.list()) << error_of(t.list());
  const std::string listed = t.out.str();
  EXPECT_NE(listed.find("waiting list     needs recovery: the list of waiting app changes can't be read, so it's "
                        "kept ("),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("); connect or disconnect each app again as you want it, then delete the file\n"),
            std::string::npos)
      << listed;
  EXPECT_NE(
      listed.find("paused apps      needs recovery: the list of apps to tick again when a model serves can't "
                  "be read"),
      std::string::npos)
      << listed;
  EXPECT_EQ(lines_naming(listed, "paused apps"), 1u) << listed;
  t.err.str("");
  ASSERT_TRUE(t.disconnect(std::nullopt));
  EXPECT_NE(t.err.str().find("note: the list of waiting app changes couldn't be read, so it's kept ("),
            std::string::npos)
      << t.err.str();
  EXPECT_NE(t.err.str().find(
                "note: the list of apps to tick again when a model serves couldn't be read, so it's kept ("),
            std::string::npos)
      << t.err.str();
  EXPECT_TRUE(fs::exists(t.connect_dir() / "pending.damaged"));
}

// A damaged list of waiting changes (the agent running) or of apps to tick again (the agent
// stopped) is named by the first list, with the step that mends it, before anything set it aside;
// "No apps are connected" would hide it.
TEST(ConnectCommand, ADamagedListIsNamedAtOnceWithItsStep) {
  struct Case {
    const char* file;
    bool agent_running;
    std::string line;
  };
  const Case cases[] = {
      {"pending.json", true,
       "waiting list     needs recovery: the list of waiting app changes can't be read, so it's kept ("},
      {"paused.json", false,
       "paused apps      needs recovery: the list of apps to tick again when a model serves can't be read, so "
       "it's kept ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Apps t;
    if (c.agent_running) t.serving();
    put(t.connect_dir() / c.file, "[{\"tool\": ");
    ASSERT_TRUE(t.list()) << error_of(t.list());
    const std::string listed = t.out.str();
    EXPECT_EQ(listed.find("No apps are connected"), std::string::npos) << listed;
    EXPECT_EQ(listed.rfind(c.line, 0), 0u) << listed;
    EXPECT_EQ(lines_naming(listed, c.agent_running ? "waiting list" : "paused apps"), 1u) << listed;
    const std::string step =
        c.agent_running ? "); connect or disconnect each app again as you want it, then delete the file\n"
                        : "); the apps it lists stay on their own setup: connect each one you want on Vurn "
                          "again (`tessaryn connect <app>`), then delete the file\n";
    EXPECT_NE(listed.find(step), std::string::npos) << listed;
  }
}

// Claude waiting on both its parts is one app: one line, saying both.
TEST(ConnectCommand, TheListSaysBothWaitingPartsOfClaudeOnOneLine) {
  Apps t;
  for (const char* part : {"code", "desktop"}) {
    auto waiting = cn::new_pending_for_part("claude", part, cn::PendingChange::disconnect(), rt::Clock::system());
    if (std::string_view(part) == "code") waiting.dir = (t.home() / ".claude").string();
    ASSERT_TRUE(cn::record_pending_change({}, t.connect_dir(), t.ctx.connect->changes, waiting));
  }
  ASSERT_EQ(cn::read_pending_changes(t.connect_dir()).size(), 2u);
  ASSERT_TRUE(t.list()) << error_of(t.list());
  const std::string listed = t.out.str();
  EXPECT_EQ(lines_naming(listed, "claude"), 1u) << listed;
  EXPECT_NE(listed.find("Close all Claude Code sessions"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Claude Desktop"), std::string::npos) << listed;
}

}  // namespace
