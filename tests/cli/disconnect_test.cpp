// `disconnect`, `finish-disconnects` and `uninstall`'s disconnect through the command runner:
// what each puts back, what a paused or waiting app keeps, and the texts kept beside a record.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/connect/pending.hpp"
#include "tests/cli/connect_apps.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/lock_holder.hpp"

namespace {

using namespace vurn_test;
using namespace tessaryn;

std::set<std::string> kept_texts(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (cn::is_kept_text_name(e.path().filename().string())) out.insert(e.path().filename().string());
  return out;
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
  EXPECT_EQ(t.sent_changes(),
            (std::vector<std::string>{"codex disconnect requested", "codex disconnect applied"}));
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
  // Tables after the top that make the file large: what the agent wrote is then kept apart, and
  // both files are read from their tops only, a piece at a time.
  std::string tables;
  for (int i = 0; tables.size() < 100 * 1024; ++i)
    tables += "\n[profiles.p" + std::to_string(i) + "]\nmodel = \"m\"\n";
  const Case cases[] = {
      {"model = \"gpt-5\"\n", false},           // Codex starts on the file's own model again
      {"approval_policy = \"never\"\n", true},  // it may start on the one it used last
      {"model = \"gpt-5\"\n" + tables, false},
      {"approval_policy = \"never\"\n" + tables, true},
  };
  for (const auto& c : cases) {
    put(t.codex_config(), c.before);
    ASSERT_TRUE(t.connect("codex"));
    ASSERT_TRUE(t.disconnect("codex"));
    EXPECT_EQ(slurp(t.codex_config()), c.before);
    EXPECT_EQ(t.out.str().find("A new Codex session may still start on qwen3-coder") != std::string::npos, c.hint)
        << c.before.substr(0, 40) << t.out.str();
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
  EXPECT_NE(
      t.err.str().find("note: the list of apps to tick again when a model serves couldn't be read, so it's kept"),
      std::string::npos);

  // A damaged record counts.
  put(t.connect_dir() / "codex-0a1b2c3d.json", "{");
  auto damaged = t.disconnect(std::nullopt);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(error_of(damaged), "1 connection(s) couldn't be undone");
  EXPECT_NE(t.err.str().find("warning: couldn't undo codex: Vurn's record of it can't be read"),
            std::string::npos);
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
  h.store_session("http://127.0.0.1:9");  // a data folder of ours: a registered device's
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
  h.store_session("http://127.0.0.1:9");  // a data folder of ours: a registered device's
  const auto start = h.clock.now();
  // The wait sleeps on the blocking pool: the clock moves whenever something sleeps on it.
  auto task = rt::spawn(
      h.runtime,
      run_cli_command(CliCommand{CliCommand::FinishDisconnects{static_cast<std::uint32_t>(::getpid())}}, h.ctx));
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
  t.apps.claude_has_run();  // where its sessions are kept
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

namespace {

// Claude is asked about its open sessions only where it keeps them: on a home where Claude Code
// never ran, a connect and its disconnect leave the home as they found it (asking would make
// Claude's folder and files there). Once it has run, it is asked.
TEST(DisconnectCommand, ClaudeIsAskedOfItsSessionsOnlyWhereItKeepsThem) {
  for (const bool has_run : {false, true}) {
    SCOPED_TRACE(has_run ? "Claude Code has run" : "no Claude files");
    Apps t;
    t.serving();
    t.apps.claude_answers("[]");
    if (has_run) t.apps.claude_has_run();
    auto connected = t.connect("claude");
    ASSERT_TRUE(connected) << error_of(connected);
    EXPECT_TRUE(fs::exists(t.home() / ".claude" / "settings.json")) << t.out.str() << t.err.str();
    auto undone = t.disconnect("claude");
    ASSERT_TRUE(undone) << error_of(undone);
    EXPECT_FALSE(fs::exists(t.home() / ".claude" / "settings.json")) << t.out.str() << t.err.str();
    EXPECT_EQ(t.apps.claude_calls().empty(), !has_run) << t.apps.claude_calls();
    if (has_run) continue;
    EXPECT_FALSE(fs::exists(t.home() / ".claude")) << "the folder the connect made stays";
    EXPECT_FALSE(fs::exists(t.home() / ".claude.json"));
  }
}

}  // namespace
