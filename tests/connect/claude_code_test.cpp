// Claude: the settings entries and notes, the session listing and its texts, and the integration's
// waiting changes for both parts.

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/connect/apply.hpp"
#include "core/connect/apps/claude_code/claude_code.hpp"
#include "core/connect/change.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/session_memo.hpp"
#include "core/connect/waiting.hpp"
#include "tests/connect/apps_test.hpp"
#include "tests/support/built.hpp"

namespace {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;
using apps_test::Fixture;
using apps_test::offered;

// Finds the edit whose key is exactly the two steps "env" and the variable's name. The marker
// "<absent>" keeps a variable that is not written apart from one written as an empty string.
std::string env_value(const std::vector<cn::KeyEdit>& edits, const std::string& key) {
  for (const auto& e : edits)
    if (e.key.size() == 2 && e.key[0] == "env" && e.key[1] == key) return std::string(e.value.as_string());
  return "<absent>";
}
// Keeps the order of the options, since the tests check the order of the picker and not just its
// members.
std::vector<std::string> picker_models(const std::vector<cn::KeyEdit>& edits) {
  std::vector<std::string> out;
  for (const auto& e : edits)
    if (e.key == std::vector<std::string>{"modelPicker"})
      for (const auto& o : e.value.find("options")->elements()) out.emplace_back(o.find("model")->as_string());
  return out;
}

// The output limit is a quarter of the context, capped at 32768: 40000 gives 10000, 100000 gives
// 25000, and 200000 would give 50000 but gets 32768. A model without a known context counts as
// 32768, so its output is 8192.
TEST(ClaudeCodeSettings, LimitsKeptModelsAndNotes) {
  struct Case {
    std::vector<cn::OfferedModel> served;
    std::optional<std::string> asked;
    std::string context, output;
    std::vector<std::string> picker;
    std::vector<std::string> notes;
  };
  // Sizes in the notes are in units of 1024, rounded: 40000 is shown as 39K and 100000 as 98K.
  // Under 64K the note says the model has too little, from there up to 128K that more works
  // better, and 200000 gets no note. In the second case the small model asked for stays in the
  // picker, after the larger one, although it is served first.
  const std::vector<Case> cases = {
      {{offered("big", std::nullopt, 200000, true)}, std::nullopt, "200000", "32768", {"big"}, {}},
      {{offered("small", std::nullopt, 40000, true), offered("mid", std::nullopt, 100000, true)},
       "small",
       "40000",
       "10000",
       {"mid", "small"},
       {"small has 39K of context; Claude Code needs 64K or more. Raise it in the model's settings."}},
      {{offered("bare", std::nullopt, std::nullopt, true)},
       std::nullopt,
       "32768",
       "8192",
       {"bare"},
       {"bare has 32K of context; Claude Code needs 64K or more. Raise it in the model's settings."}},
      {{offered("roomy", std::nullopt, 100000, true)},
       std::nullopt,
       "100000",
       "25000",
       {"roomy"},
       {"roomy has 98K of context; Claude Code works best with 128K or more: a long session compacts sooner, and an "
        "open one at once when it switches to this model. Raise it in the model's settings if it fits."}},
  };
  for (const auto& c : cases) {
    auto change =
        cn::apps::claude_code::build_claude_code_change("http://127.0.0.1:8120", c.served, c.asked, std::nullopt);
    ASSERT_TRUE(change);
    EXPECT_EQ(env_value(change->entries, "CLAUDE_CODE_MAX_CONTEXT_TOKENS"), c.context);
    EXPECT_EQ(env_value(change->entries, "CLAUDE_CODE_MAX_OUTPUT_TOKENS"), c.output);
    EXPECT_EQ(picker_models(change->entries), c.picker);
    EXPECT_EQ(change->notes, c.notes);
  }
}

// The model "gone" is written as asked although it is not served, but there is no served entry to
// take a name or description from, so those keys are left out rather than written empty. The pick
// "tiny" stays in the picker despite its 8192 of context, behind "wide".
TEST(ClaudeCodeSettings, ModelOutsideTheListLeavesOutNamesAndKeepsThePick) {
  const std::vector<cn::OfferedModel> served = {offered("tiny", std::nullopt, 8192, true),
                                                offered("wide", std::nullopt, 70000, true)};
  auto edits =
      cn::apps::claude_code::claude_code_settings_entries("http://x", served, "gone", std::string("tiny"));
  EXPECT_EQ(env_value(edits, "ANTHROPIC_DEFAULT_OPUS_MODEL"), "gone");
  EXPECT_EQ(env_value(edits, "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"), "<absent>");
  EXPECT_EQ(env_value(edits, "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"), "<absent>");
  EXPECT_EQ(picker_models(edits), (std::vector<std::string>{"wide", "tiny"}));
  // 18 entries in all. The count catches a key lost or added that the lookups above do not ask
  // for.
  EXPECT_EQ(edits.size(), 26u - 8u);
}

TEST(ClaudeCodeSettings, SettingsPathFromTheConfigFolderOrTheHome) {
  vurn_core::UserDirs dirs;
  EXPECT_FALSE(cn::apps::claude_code::claude_settings_path(dirs));
  dirs.home = "/h";
  EXPECT_EQ(cn::apps::claude_code::claude_settings_path(dirs), fs::path("/h/.claude/settings.json"));
  dirs.claude_config_dir = fs::path();
  EXPECT_EQ(cn::apps::claude_code::claude_settings_path(dirs), fs::path("/h/.claude/settings.json"));
  dirs.claude_config_dir = "/c";
  EXPECT_EQ(cn::apps::claude_code::claude_settings_path(dirs), fs::path("/c/settings.json"));
}

// Unknown fields and an object with no fields are accepted, and white space may follow the array.
// Refused are other text after it, a repeated field, a pid that does not fit 32 unsigned bits
// (4294967296 is one past the largest), and anything but an array of objects. Empty output is an
// error, not an empty list, so it cannot pass for "no session is open".
TEST(ClaudeSessions, ParsesTheListingStrictly) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"[]", true, 0},
      {"[]\n   \t", true, 0},
      {"[] done", false, 0},
      {R"([{"sessionId":"a","pid":1,"name":"n","cwd":"/w","kind":"k","extra":true},{}])", true, 2},
      {R"([{"sessionId":"a","sessionId":"b"}])", false, 0},
      {R"([{"pid":-1}])", false, 0},
      {R"([{"pid":4294967296}])", false, 0},
      {R"({"sessionId":"a"})", false, 0},
      {R"([["a"]])", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto parsed = cn::apps::claude_code::parse_claude_sessions(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) EXPECT_EQ(parsed->size(), c.count) << c.text;
  }
  // The error has to name the repeated field, so the reason can be found from the message.
  auto dup = cn::apps::claude_code::parse_claude_sessions(R"([{"name":"a","name":"b"}])");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("duplicate field `name`"), std::string::npos) << dup.error().text();
}

// The tilde stays outside the quotes, because a shell does not expand it inside them; only the
// rest of the path is quoted. A single quote in the text is written by closing the quoted part,
// adding an escaped quote and opening it again. Plain words stay unquoted.
TEST(ClaudeSessions, ResumeLinesQuoteTheFolderAndAHostileId) {
  const fs::path home = "/home/u";
  const auto resume = [&](std::optional<std::string> id, std::optional<std::string> cwd) {
    cn::apps::claude_code::ClaudeSession s;
    s.session_id = std::move(id);
    s.cwd = std::move(cwd);
    return cn::apps::claude_code::session_resume_command(s, home);
  };
  EXPECT_EQ(resume("abc", "/home/u"), "cd ~ && claude --resume abc");
  EXPECT_EQ(resume("abc", "/home/u/it's"), "cd ~/'it'\\''s' && claude --resume abc");
  EXPECT_EQ(resume("abc", "/srv/w d"), "cd '/srv/w d' && claude --resume abc");
  EXPECT_EQ(resume("abc", std::nullopt), "claude --resume abc");
  EXPECT_EQ(resume("a-1_B.2", std::nullopt), "claude --resume a-1_B.2");
  // An id is another program's text: a shell command inside it stays one word.
  EXPECT_EQ(resume("x; rm -rf ~", "/home/u"), "cd ~ && claude --resume 'x; rm -rf ~'");
  EXPECT_EQ(resume("it's", std::nullopt), "claude --resume 'it'\\''s'");
  // Without an id there is nothing to resume, so the folder alone gives no command.
  EXPECT_EQ(resume(std::nullopt, "/home/u"), std::nullopt);
}

// The session is filled in step by step, and each better field takes over: the name before the id,
// the id before the process number, and "a session" when none is known. The folder is added after
// the name, with the home shortened to a tilde.
TEST(ClaudeSessions, Labels) {
  const fs::path home = "/home/u";
  cn::apps::claude_code::ClaudeSession s;
  EXPECT_EQ(cn::apps::claude_code::session_label(s, home), "a session");
  s.pid = 4242;
  EXPECT_EQ(cn::apps::claude_code::session_label(s, home), "a session (process 4242)");
  EXPECT_EQ(cn::apps::claude_code::session_resume_command(s, home), std::nullopt);
  s.session_id = "abc";
  EXPECT_EQ(cn::apps::claude_code::session_label(s, home), "abc");
  s.name = "refactor";
  s.cwd = "/home/u/src";
  EXPECT_EQ(cn::apps::claude_code::session_label(s, home), "refactor in ~/src");
}

// Two kinds of process name count: claude in either case, with or without .exe, and a version-like
// name of digits and dots. The version needs a dot, so "1." passes and "21" does not, and a letter
// in it, as in "2.1a", rules it out.
TEST(ClaudeSessions, ProcessNames) {
  for (const char* yes : {"claude", "Claude.exe", "CLAUDE", "2.1.31", "1."})
    EXPECT_TRUE(cn::apps::claude_code::is_claude_code_process_name(yes)) << yes;
  for (const char* no : {"claude-desktop", "21", "", ".exe", "claud", "2.1a"})
    EXPECT_FALSE(cn::apps::claude_code::is_claude_code_process_name(no)) << no;
  // Only the last part of the path counts, after a slash or a backslash. The case of the name is
  // ignored, but the ending must be .exe in lower case, and its dot is a real dot.
  for (const char* yes : {"claude", "/usr/bin/claude", "C:\\bin\\Claude.exe", "./CLAUDE"})
    EXPECT_TRUE(cn::apps::claude_code::is_claude_program_path(yes)) << yes;
  for (const char* no : {"claude-desktop", "/bin/node", "claudeXexe", "Claude.EXE", ""})
    EXPECT_FALSE(cn::apps::claude_code::is_claude_program_path(no)) << no;
}

// For the default folder under the home the variable is left unset; only another folder is passed
// on. The fake program logs what it was given, so both calls show up in order.
TEST(ClaudeSessions, ConfigFolderReachesTheCommand) {
  Fixture f;
  f.apps.claude_has_run();  // where its sessions are kept
  f.apps.claude_has_run(f.apps.home() / "other");
  f.apps.claude_answers("[]");
  auto claude = f.claude();
  ASSERT_TRUE(claude->list_claude_sessions({}, f.apps.home() / ".claude"));
  ASSERT_TRUE(claude->list_claude_sessions({}, f.apps.home() / "other"));
  EXPECT_EQ(f.apps.claude_calls(),
            "CLAUDE_CONFIG_DIR=<unset>\nCLAUDE_CONFIG_DIR=" + (f.apps.home() / "other").string() + "\n");
}

// A program that is missing is not a failing listing: the listing gives an error, but the probe
// has no failure to tell. Once the program has run and failed, the failure answers for 30 seconds
// without another run.
TEST(ClaudeSessions, AFailingListingIsRememberedForThirtySeconds) {
  Fixture f;
  f.apps.claude_has_run();  // where its sessions are kept
  auto claude = f.claude();
  EXPECT_FALSE(claude->list_claude_sessions({}, std::nullopt)) << "no program";
  EXPECT_FALSE(claude->claude_sessions_probe_failed({})) << "without Claude Code there is nothing to tell";
  f.apps.claude_answers("", 1);
  // Read before the failure, so the check at the end can show that the counter moved at some point
  // after it.
  const auto changes = f.state.claude_sessions.changes();
  EXPECT_FALSE(claude->list_claude_sessions({}, std::nullopt));
  // The program would answer properly from here on, so a probe that still says "failed" can only
  // come from the remembered failure.
  f.apps.claude_answers("[]");
  EXPECT_TRUE(claude->claude_sessions_probe_failed({}));
  f.clock.skip(std::chrono::seconds(29));
  EXPECT_TRUE(claude->claude_sessions_probe_failed({}));
  EXPECT_EQ(apps_test::line_count(f.apps.claude_calls()), 1u);
  // 29 + 1 = 30 seconds: the memory ends at exactly this point. The probe runs the program a
  // second time and finds it working.
  f.clock.skip(std::chrono::seconds(1));
  EXPECT_FALSE(claude->claude_sessions_probe_failed({}));
  EXPECT_EQ(apps_test::line_count(f.apps.claude_calls()), 2u);
  EXPECT_GE(f.state.claude_sessions.changes(), changes + 1);
}

// The memo belongs to the job context handed to the callback. Two listings inside it share one run
// of the program, and the same call with a plain context afterwards runs it again.
TEST(ClaudeSessions, MemoAsksOncePerFolderAndKeepsTheSessions) {
  Fixture f;
  f.apps.claude_has_run();  // where its sessions are kept
  f.apps.claude_answers(R"([{"sessionId":"s1","cwd":"/w"}])");
  auto claude = f.claude();
  cn::with_session_memo({}, [&](const cn::JobContext& pass) {
    auto a = claude->list_claude_sessions(pass, std::nullopt);
    auto b = claude->list_claude_sessions(pass, std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(b->front().session_id, "s1");
  });
  EXPECT_EQ(apps_test::line_count(f.apps.claude_calls()), 1u);
  ASSERT_TRUE(claude->list_claude_sessions({}, std::nullopt));
  EXPECT_EQ(apps_test::line_count(f.apps.claude_calls()), 2u);
}

// The deadline is one second in the past. The empty call log shows that the program was not even
// started, rather than started and stopped.
TEST(ClaudeSessions, APassedJobDeadlineStartsNothing) {
  Fixture f;
  f.apps.claude_has_run();  // where its sessions are kept
  f.apps.claude_answers("[]");
  auto claude = f.claude();
  const auto job = cn::JobContext::until(f.clock.now() - std::chrono::seconds(1), f.clock);
  EXPECT_FALSE(claude->list_claude_sessions(job, std::nullopt));
  EXPECT_EQ(f.apps.claude_calls(), "");
}

std::string settings_of(Fixture& f) { return vurn_test::slurp(f.apps.home() / ".claude" / "settings.json"); }

// An open session turns the connect into a waiting change: the call succeeds, writes no settings
// and leaves one entry in the list. The recheck then applies that entry once the listing comes
// back empty.
TEST(ClaudeIntegration, ConnectWaitsForOpenSessionsAndAppliesOnTheRecheck) {
  Fixture f;
  f.apps.claude_has_run();  // where its sessions are kept
  f.apps.claude_answers(R"([{"sessionId":"s1"}])");
  auto registry = f.registry();
  const auto& claude = *registry.find("claude");
  auto report = cn::connect_app({}, claude, f.apps.connect_dir(), f.state.used, f.served, {});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(fs::exists(f.apps.home() / ".claude" / "settings.json"));
  EXPECT_EQ(report->later_lines,
            std::vector<std::string>{"Claude Code switches to Tessaryn Vurn once no Claude Code session is open, on the "
                                     "best model serving then; until then, new sessions use your own setup."});
  auto waiting = cn::read_pending_changes(f.apps.connect_dir());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].part, "code");
  // The entry names the config folder it is meant for, here the .claude folder under the home.
  EXPECT_EQ(waiting[0].dir, (f.apps.home() / ".claude").string());
  EXPECT_EQ(claude.waiting_change_text(waiting[0], f.served),
            "Claude Code switches to Tessaryn Vurn once no Claude Code session is open, on the best model serving then");

  // The same waiting for a model named: it takes the slot of the first.
  ASSERT_TRUE(
      cn::connect_app({}, claude, f.apps.connect_dir(), f.state.used, f.served, {.model = std::string("gemma")}));
  ASSERT_EQ(cn::read_pending_changes(f.apps.connect_dir()).size(), 1u);

  // Carries the time of the next look from one recheck to the following, so the same object has to
  // go into each call. The times are passed in as t0 plus an offset; the clock itself is not
  // moved.
  cn::NextChecks next;
  const auto t0 = f.clock.now();
  ASSERT_TRUE(cn::apply_closed_app_changes({}, registry, f.apps.connect_dir(), f.state, f.served, next, t0));
  // The session is still open at the first look, so the entry stays and the next look is due 15
  // seconds later.
  EXPECT_EQ(cn::read_pending_changes(f.apps.connect_dir()).size(), 1u);
  f.apps.claude_answers("[]");
  const auto calls = apps_test::line_count(f.apps.claude_calls());
  ASSERT_TRUE(cn::apply_closed_app_changes({}, registry, f.apps.connect_dir(), f.state, f.served, next,
                                           t0 + std::chrono::seconds(13)));
  EXPECT_EQ(apps_test::line_count(f.apps.claude_calls()), calls) << "not looked at before its 15 s";
  ASSERT_TRUE(cn::apply_closed_app_changes({}, registry, f.apps.connect_dir(), f.state, f.served, next,
                                           t0 + std::chrono::seconds(15)));
  EXPECT_TRUE(cn::read_pending_changes(f.apps.connect_dir()).empty());
  // The model is the one from the second connect, which shows that it replaced the first request
  // and was not queued behind it.
  EXPECT_NE(settings_of(f).find("\"ANTHROPIC_DEFAULT_MODEL\": \"gemma\""), std::string::npos);
}

// Connecting again with the same choice changes nothing in the settings, so an open session is no
// reason to wait and no entry is left.
TEST(ClaudeIntegration, ReconnectWhileOpenStaysAndAFailingListingSaysWhy) {
  Fixture f;
  f.apps.claude_has_run();  // where its sessions are kept
  f.apps.claude_answers("[]");
  auto claude = f.claude();
  ASSERT_TRUE(cn::connect_app({}, *claude, f.apps.connect_dir(), f.state.used, f.served, {}));
  f.apps.claude_answers(R"([{"pid":7}])");
  auto again = cn::connect_app({}, *claude, f.apps.connect_dir(), f.state.used, f.served, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lines, std::vector<std::string>{"Claude Code stays on Tessaryn Vurn."});
  EXPECT_TRUE(cn::read_pending_changes(f.apps.connect_dir()).empty());

  // When the listing fails, nobody knows whether a session is open. The change waits as if one
  // were, and the last note gives the reason. The constant has no full stop, so the test adds it.
  f.apps.claude_answers("", 1);
  auto other =
      cn::connect_app({}, *claude, f.apps.connect_dir(), f.state.used, f.served, {.model = std::string("gemma")});
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->notes.empty());
  EXPECT_EQ(other->notes.back(), std::string(cn::apps::claude_code::kClaudeSessionsUnknownText) + ".");
  EXPECT_EQ(other->later_lines,
            std::vector<std::string>{"Claude Code switches to Gemma 3 via Tessaryn once no Claude Code session is open; "
                                     "until then, new sessions stay on the model they use now."});
}

// With neither the program nor a desktop profile the connect is an error, not a waiting change,
// and it must not leave a .claude folder behind.
TEST(ClaudeIntegration, NeitherPartPresent) {
  Fixture f;
  auto claude = f.claude();
  EXPECT_FALSE(claude->is_installed());
  auto report = cn::connect_app({}, *claude, f.apps.connect_dir(), f.state.used, f.served, {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "Claude isn't on this computer; get it from claude.ai/download");
  EXPECT_FALSE(fs::exists(f.apps.home() / ".claude"));
}

// First the plain disconnect waits and leaves the settings in place, then the forced one goes
// ahead with the same sessions open. The connect had created settings.json, so undoing it removes
// the file altogether.
TEST(ClaudeIntegration, ForcedDisconnectWithOpenSessionsTellsHowToResume) {
  Fixture f;
  f.apps.claude_has_run();  // where its sessions are kept
  f.apps.claude_answers("[]");
  auto claude = f.claude();
  ASSERT_TRUE(cn::connect_app({}, *claude, f.apps.connect_dir(), f.state.used, f.served, {}));
  // One session has an id and a folder, the other only a process number. Only the first can be
  // resumed, so the notes below have a single resume line.
  f.apps.claude_answers(R"([{"sessionId":"abc","cwd":")" + f.apps.home().string() + R"("},{"pid":9}])");
  auto waiting = cn::run_disconnect({}, *claude, f.apps.connect_dir(), f.state.used, std::nullopt, false);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->later_lines,
            std::vector<std::string>{"Disconnect pending. Close all Claude Code sessions to apply; new sessions still "
                                     "use Tessaryn Vurn until then."});
  EXPECT_TRUE(fs::exists(f.apps.home() / ".claude" / "settings.json"));

  auto forced = cn::run_disconnect({}, *claude, f.apps.connect_dir(), f.state.used, std::nullopt, true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_FALSE(fs::exists(f.apps.home() / ".claude" / "settings.json"));
  // The home folder itself reads "~/" in the label but "~" in the command.
  EXPECT_EQ(forced->notes, (std::vector<std::string>{cn::apps::claude_code::kOpenSessionsText,
                                                     "To pick abc in ~/ up again: cd ~ && claude --resume abc"}));
  // The forced disconnect also settles the one that was waiting; left in the list, it would be
  // carried out again at a later recheck.
  EXPECT_TRUE(cn::read_pending_changes(f.apps.connect_dir()).empty());
}

TEST(ClaudeIntegration, TableSlots) {
  Fixture f;
  auto claude = f.claude();
  EXPECT_EQ(claude->recheck_interval(std::string("code")), std::chrono::seconds(15));
  EXPECT_EQ(claude->recheck_interval(std::string("desktop")), std::chrono::seconds(5));
  EXPECT_EQ(claude->part_display_name("code"), "Claude Code");
  // The misspelt part is on purpose: a part other than "code" gets the desktop's name instead of
  // an error.
  EXPECT_EQ(claude->part_display_name("dekstop"), "Claude Desktop");
  EXPECT_FALSE(claude->unticks_without_model());
  EXPECT_EQ(claude->config_location(std::nullopt), "~/.claude/settings.json, and Claude Desktop's third-party profile");
  // Served in reverse order with equal contexts, so the text has to sort by name, and it stops
  // after five of the seven.
  std::vector<cn::OfferedModel> seven;
  for (const char* n : {"g", "f", "e", "d", "c", "b", "a"}) seven.push_back(offered(n, std::nullopt, 1000, true));
  EXPECT_EQ(claude->connected_text(std::nullopt, &seven, {}), "Connected · a, b, c, d, e");
  const std::vector<cn::OfferedModel> none;
  EXPECT_EQ(claude->connected_text(std::nullopt, &none, {}), "Connected · lists models once one serves");
  // A null list means the served models are not known, so nothing is said about them. The empty
  // list above is known to be empty and gets its own text.
  EXPECT_EQ(claude->connected_text(std::nullopt, nullptr, {}), "Connected");
  // The part is told by the presence of the variable under env; its value here is a number, not an
  // address, and it still counts. A document without it is taken for the desktop's.
  auto doc = vurn_core::json::Value::object({{"env", vurn_core::json::Value::object({{"ANTHROPIC_BASE_URL", 1}})}});
  EXPECT_EQ(claude->part_of_document(doc), "code");
  EXPECT_EQ(claude->part_of_document(vurn_core::json::Value::object()), "desktop");
}

// A version-like process name is not enough by itself. Process 102 counts because its program path
// ends in claude, while 103 has the same name but runs node.
TEST(ClaudeIntegration, RunningClaudeCodeProcesses) {
  Fixture f;
  f.apps.add_process(101, "claude", {"claude"});
  f.apps.add_process(102, "2.1.31", {"/home/u/.local/bin/claude", "--resume"});
  f.apps.add_process(103, "2.1.31", {"/usr/bin/node", "server.js"});
  f.apps.add_process(104, "claude-desktop", {"claude-desktop"});
  auto claude = f.claude();
  auto pids = claude->running_pids();
  // Sorted so that the test does not depend on the order in which the processes are found.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{101, 102}));
  EXPECT_TRUE(claude->is_running());
}

// Claude Desktop's profile as a file of its own, written through the engine.
class FakeDesktop final : public cn::apps::claude_desktop::ClaudeDesktopProfile {
 public:
  explicit FakeDesktop(fs::path file) : file_(std::move(file)) {}
  // Set by the tests to play the app being opened or quit. The integration holds the same object,
  // so it sees the change at its next look.
  std::atomic<bool> is_running{false};

  bool present() const override { return true; }
  bool running(const cn::JobContext&) const override { return is_running; }
  std::vector<std::uint32_t> running_pids() const override {
    return is_running ? std::vector<std::uint32_t>{55} : std::vector<std::uint32_t>{};
  }
  std::optional<std::vector<fs::path>> paths() const override { return std::vector<fs::path>{file_}; }
  // Reads the file each time and compares it with what apply would write now, so no state is kept
  // that could differ from the disk.
  bool current(std::string_view base, std::span<const cn::OfferedModel> served) const override {
    return cn::config_holds_entries(file_, *entries(base, served));
  }
  bool managed_settings_exist() const override { return false; }
  // Goes through the engine under the app name "claude", so the change is recorded under root.
  // That record is what remove needs to put the old state back.
  vurn_core::Result<void, vurn_core::CoreError> apply(const cn::JobContext& job, const fs::path& root,
                                                      std::string_view base,
                                                      std::span<const cn::OfferedModel> served) const override {
    return cn::apply_app_config_change(job, root, "claude", file_, *entries(base, served), std::nullopt,
                                       std::nullopt);
  }
  // Works from the record made by apply: root, app name and file must be the same as there. The
  // returned list is empty, as the undo is all that happens here.
  vurn_core::Result<std::vector<std::pair<fs::path, std::string>>, vurn_core::CoreError> remove(
      const cn::JobContext& job, const fs::path& root) const override {
    auto undone = cn::undo_app_records(job, root, "claude", file_);
    if (!undone) return vurn_core::fail(std::move(undone).error());
    return std::vector<std::pair<fs::path, std::string>>{};
  }
  // The value is present whatever is served, which is why the other methods can read it without a
  // check. Only the number of models is written, so swapping one model for another does not make
  // the profile out of date.
  std::optional<std::vector<cn::KeyEdit>> entries(std::string_view base,
                                                  std::span<const cn::OfferedModel> served) const override {
    return std::vector<cn::KeyEdit>{{{"inferenceGatewayBaseUrl"}, vurn_core::json::Value(base)},
                                    {{"models"}, vurn_core::json::Value(static_cast<std::uint64_t>(served.size()))}};
  }
  // Renders the same entries as apply over the file's present content, but only returns the text.
  vurn_core::Result<std::vector<cn::PreviewFile>, vurn_core::CoreError> preview(
      std::string_view base, std::span<const cn::OfferedModel> served) const override {
    auto text = cn::render_app_config(*entries(base, served), file_);
    if (!text) return vurn_core::fail(std::move(text).error());
    return std::vector<cn::PreviewFile>{{file_.string(), std::move(*text)}};
  }

 private:
  fs::path file_;
};

// One profile goes through the whole cycle: a connect that waits, its application, a second
// connect that goes straight through, and a disconnect that waits. Claude Code is not set up here,
// so the reports speak of the desktop part alone.
TEST(ClaudeIntegration, DesktopWaitsWhileRunningAndListsAtMostFiveModels) {
  Fixture f;
  auto desktop = std::make_shared<FakeDesktop>(f.apps.home() / ".config" / "Claude-3p" / "profile.json");
  // Set before the registry is made, since claude() hands this pointer to the integration when it
  // builds it.
  f.desktop = desktop;
  desktop->is_running = true;
  auto registry = f.registry();
  const auto& claude = *registry.find("claude");
  auto waiting = cn::connect_app({}, claude, f.apps.connect_dir(), f.state.used, f.served, {});
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_EQ(waiting->later_lines, std::vector<std::string>{"Claude Desktop switches to Tessaryn Vurn once you quit it, "
                                                           "from its menu or tray."});
  EXPECT_FALSE(fs::exists(f.apps.home() / ".config" / "Claude-3p" / "profile.json"));

  desktop->is_running = false;
  auto pending = cn::read_pending_changes(f.apps.connect_dir());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(claude.waiting_change_text(pending[0], f.served),
            "Claude Desktop switches to Tessaryn Vurn once you quit it, from its menu or tray");
  // Called directly instead of through the recheck. The entry is then cleared in a step of its
  // own, so the later checks of the list start from an empty one.
  ASSERT_TRUE(claude.apply_waiting_change({}, f.apps.connect_dir(), f.served, pending[0]));
  EXPECT_TRUE(fs::exists(f.apps.home() / ".config" / "Claude-3p" / "profile.json"));
  ASSERT_TRUE(cn::clear_pending_change({}, f.apps.connect_dir(), f.state.changes, "claude", std::string("desktop"),
                                       std::nullopt));
  // A new object with no look planned yet, used for the one recheck at the end.
  cn::NextChecks next;

  // Seven models against a limit of five: the first five are named and the report counts the other
  // 7 - 5 = 2.
  std::vector<cn::OfferedModel> seven;
  for (const char* n : {"m1", "m2", "m3", "m4", "m5", "m6", "m7"}) seven.push_back(offered(n, std::nullopt, 1000, true));
  auto report = cn::connect_app({}, claude, f.apps.connect_dir(), f.state.used, seven, {});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->lines,
            (std::vector<std::string>{
                "Claude Desktop opens in its third-party mode, on Tessaryn Vurn.",
                "Claude Desktop's models: m1 (the default), m2, m3, m4, m5.",
                "Claude Desktop shows 5 models at most; 2 more serve here.",
                "Your claude.ai chats come back when you disconnect Claude, or with the regular sign-in in Claude "
                "Desktop."}));
  EXPECT_EQ(report->later_lines, std::vector<std::string>{"Claude Desktop uses Tessaryn Vurn when it next opens."});

  desktop->is_running = true;
  auto off = cn::run_disconnect({}, claude, f.apps.connect_dir(), f.state.used, std::nullopt, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->later_lines, std::vector<std::string>{"Claude Desktop goes back to its own setup once you quit it; it "
                                                       "stays on Tessaryn Vurn until then."});
  pending = cn::read_pending_changes(f.apps.connect_dir());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(claude.waiting_change_text(pending[0], f.served), "Claude Desktop goes back to its own setup once you quit it");
  desktop->is_running = false;
  // The profile is gone after this recheck, because the app has been quit and the waiting
  // disconnect can undo the recorded change.
  ASSERT_TRUE(cn::apply_closed_app_changes({}, registry, f.apps.connect_dir(), f.state, f.served, next,
                                           f.clock.now() + std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(f.apps.home() / ".config" / "Claude-3p" / "profile.json"));
}

}  // namespace

namespace {

// The preview must be, byte for byte, the stored text for a connect that starts without a settings
// file. The home folder differs from run to run, so read_fixture puts the present one in for its
// marker. No .claude folder may appear on the way.
TEST(ClaudeIntegration, PreviewIsTheConnectedTextAndWritesNothing) {
  Fixture f;
  auto claude = f.claude();
  auto preview = claude->preview_config({f.served, apps_test::kApiBase}, {});
  ASSERT_TRUE(preview) << preview.error().text();
  const auto& files = preview->files;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, (f.apps.home() / ".claude" / "settings.json").string());
  EXPECT_EQ(files[0].text, *f.read_fixture(fs::path(vurn_test::built::test_source_dir()) /
                                           "fixtures/apps/claude/no_settings/settings.json.connected"));
  EXPECT_FALSE(fs::exists(f.apps.home() / ".claude"));
  // Folders with no home set: there is nowhere to place the settings, so the preview fails instead
  // of showing a relative path.
  vurn_core::UserDirs none;
  auto no_home =
      cn::apps::claude_code::ClaudeIntegration(none, f.inspector, f.clock, f.state, apps_test::kGatewayPort)
          .preview_config({f.served, apps_test::kApiBase}, {});
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().text(), "no home folder");
}

// The desktop record lies at a path unrelated to the profile and is still described as the
// profile. Two records of the same part are named once, and with no records the text falls back to
// the usual location.
TEST(ClaudeIntegration, DescribesCodeAndDesktopRecords) {
  Fixture f;
  auto claude = f.claude();
  cn::Record code;
  code.path = (f.apps.home() / ".claude" / "settings.json").string();
  code.written = R"({"env":{"ANTHROPIC_BASE_URL":"x"}})";
  cn::Record desktop;
  desktop.path = "/elsewhere/profile.json";
  desktop.written = R"({"inferenceGatewayBaseUrl":"x"})";
  EXPECT_EQ(claude->describe_files({code, desktop}, std::nullopt),
            "~/.claude/settings.json, and Claude Desktop's third-party profile");
  EXPECT_EQ(claude->describe_files({desktop, desktop}, std::nullopt), "Claude Desktop's third-party profile");
  EXPECT_EQ(claude->describe_files({}, std::nullopt), claude->config_location(std::nullopt));
}

}  // namespace

namespace {

// The places are filled from the last choice to the first, so each new file has to win over those
// already there: usr/lib gives way to opt, and opt to the PATH. The fixed places are looked up
// under the fixture's host folder, which keeps a real installation out of the test.
TEST(ClaudeDesktopProgram, OnPathThenItsFixedPlacesUnderTheHostRoot) {
  Fixture f;
  EXPECT_EQ(cn::apps::claude_desktop::find_claude_desktop_program(f.dirs), std::nullopt);
  vurn_test::put(f.apps.host() / "usr/lib/claude-desktop/claude-desktop", "");
  EXPECT_EQ(cn::apps::claude_desktop::find_claude_desktop_program(f.dirs),
            f.apps.host() / "usr/lib/claude-desktop/claude-desktop");
  vurn_test::put(f.apps.host() / "opt/Claude/claude-desktop", "");
  EXPECT_EQ(cn::apps::claude_desktop::find_claude_desktop_program(f.dirs),
            f.apps.host() / "opt/Claude/claude-desktop");
  vurn_test::put(f.apps.bin() / "claude-desktop", "#!/bin/sh\n");
  ::chmod((f.apps.bin() / "claude-desktop").c_str(), 0755);
  EXPECT_EQ(cn::apps::claude_desktop::find_claude_desktop_program(f.dirs), f.apps.bin() / "claude-desktop");
}

}  // namespace
