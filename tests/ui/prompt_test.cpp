// The connect prompt: the watcher's passes over stand-in apps and a /proc of fixtures, the
// invitation rules, the failed bubble, the page's eight commands through the dispatcher, the
// restart and first-use watchers on the manual clock, the log lines, and the emission path from
// many threads at once (nothing is posted while the prompt lock is held).

#include <filesystem>
#include <thread>

#include "app/src/ui/prompt.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"
#include "core/connect/waiting.hpp"
#include "core/foundation/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proc_fixture.hpp"
#include "tests/ui/commands_harness.hpp"
#include "tests/ui/prompt_apps.hpp"

namespace vurn_test {
namespace {

namespace cn = vurn_core::connect;
namespace fs = std::filesystem;
namespace pr = tessaryn::ui::prompt;
using pr::Step;
using namespace std::chrono_literals;

// The main thread as the prompt sees it: runs each operation at once (or queues it when told),
// and counts every post made while the posting thread holds the prompt lock.
class CheckingPoster final : public ui::MainThreadPoster {
 public:
  std::atomic<pr::Prompt*> prompt{nullptr};
  std::atomic<int> posted_under_lock{0};
  std::atomic<bool> queue{false};

  void post(std::function<void()> op) override {
    if (auto* p = prompt.load(); p && p->lock().held_here()) ++posted_under_lock;
    if (queue) {
      std::lock_guard lk(mu_);
      queued_.push_back(std::move(op));
      return;
    }
    op();
  }
  void drain() {
    std::vector<std::function<void()>> ops;
    {
      std::lock_guard lk(mu_);
      ops.swap(queued_);
    }
    for (auto& op : ops) op();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> queued_;
};

class RecordingBubble final : public pr::PromptWindows {
 public:
  std::atomic<bool> opens{true};
  std::atomic<int> opened{0}, destroyed{0}, changes{0};
  bool open_prompt_window(const std::string&) override {
    if (!opens) return false;
    ++opened;
    return true;
  }
  void destroy_prompt_window() override { ++destroyed; }
  void emit_prompt_changed() override { ++changes; }
  // Whether the prompt's bubble stands open: opened and not destroyed since.
  bool open_now() const { return opened > destroyed; }
};

struct PromptRig {
  CommandHarness h;
  TempDir home;
  ProcFixture procs{home.path() / "host"};
  PromptApps apps{home.path(), h.clock};
  std::shared_ptr<PromptApp> opencode = apps.opencode, claude = apps.claude, codex = apps.codex;
  CheckingPoster poster;
  std::shared_ptr<RecordingBubble> bubble = std::make_shared<RecordingBubble>();
  std::shared_ptr<pr::Prompt> prompt;
  ScopedEnv port{"TESSARYN_SERVE_PORT", std::nullopt};

  PromptRig() {
    pr::PromptSetup setup;
    setup.root = h.root();
    setup.apps = [set = apps.set](const std::string&) { return set; };
    setup.poster = &poster;
    setup.windows = bubble;
    setup.snapshot = [this] { return ui::get_ui_status(h.state); };
    setup.clock = &h.clock;
    prompt = std::make_shared<pr::Prompt>(std::move(setup));
    poster.prompt = prompt.get();
    h.commands->env().prompt = prompt;
    serve_one_model();
  }
  ~PromptRig() {
    h.commands->env().prompt = nullptr;
    // The watchers end once the prompt has gone; each looks again on the clock.
    prompt->set_state(std::nullopt);
    EXPECT_TRUE(eventually([&] { return prompt->running_watchers() == 0; }, 10s, [&] {
      if (h.clock.wait_for_sleepers(1, 20ms)) h.clock.advance(3s);
    }));
    EXPECT_EQ(poster.posted_under_lock.load(), 0);
  }

  void serve_one_model(vurn_core::status::Phase phase = vurn_core::status::Phase::Serving) {
    serve_one_model_for_prompt(h, phase);
  }
  fs::path dir() const { return cn::connect_state_dir(h.root()); }
  std::uint64_t now() const { return vc::runtime::unix_seconds(h.clock.wall_now()); }

  // A process of the app, with a start time under the /proc fixture.
  void start(PromptApp& app, std::uint32_t pid) {
    procs.add(pid, std::string(app.descriptor().id), 1000 + pid, {std::string(app.descriptor().id)});
    auto pids = app.running_pids();
    pids.push_back(pid);
    app.set_pids(pids);
  }
  void end(PromptApp& app, std::uint32_t pid) {
    procs.remove(pid);
    auto pids = app.running_pids();
    std::erase(pids, pid);
    app.set_pids(pids);
  }
  // A prompt in invite for the app, as the watcher leaves it.
  void invite(PromptApp& app, std::uint32_t pid = 500) {
    prompt->watch_pass();
    start(app, pid);
    prompt->watch_pass();
    ASSERT_TRUE(prompt->state());
    ASSERT_EQ(prompt->state()->app, app.descriptor().id);
  }
  std::optional<Step> step() {
    auto s = prompt->state();
    return s ? std::optional<Step>(s->step) : std::nullopt;
  }
  // Moves the clock once `n` watchers sleep.
  void tick(rt::Duration d, std::size_t n = 1) {
    ASSERT_TRUE(h.clock.wait_for_sleepers(n));
    h.clock.advance(d);
  }
  std::string view() { return CommandHarness::json_of(h.call("prompt_view", "{}")); }
};

TEST(ConnectPromptWatch, AnAppAlreadyRunningIsInvitedOnlyWhenAnotherOfItsProcessesStarts) {
  PromptRig r;
  r.start(*r.codex, 100);
  r.prompt->watch_pass();
  r.prompt->watch_pass();
  EXPECT_FALSE(r.prompt->state());
  r.start(*r.codex, 101);
  r.prompt->watch_pass();
  ASSERT_TRUE(r.prompt->state());
  EXPECT_EQ(r.prompt->state()->app, "codex");
  EXPECT_EQ(r.prompt->state()->step, Step::Invite);
  EXPECT_EQ(r.prompt->state()->generation, 0u);
  EXPECT_EQ(r.bubble->opened.load(), 1);
  EXPECT_TRUE(r.bubble->open_now());
  const auto record = cn::read_invitation(r.dir(), "codex");
  EXPECT_EQ(record.shown, 1u);
  EXPECT_EQ(record.last_shown, r.now());
}

TEST(ConnectPromptWatch, TheWatcherThreadNoticesAStartWithinOnePass) {
  PromptRig r;
  auto keep = std::make_shared<std::atomic<bool>>(true);
  r.start(*r.claude, 150);
  r.prompt->spawn_prompt_watcher(keep);
  ASSERT_TRUE(r.h.clock.wait_for_sleepers(1));  // the first pass ran at once
  r.start(*r.claude, 151);
  r.h.clock.advance(3s);
  ASSERT_TRUE(eventually([&] { return r.prompt->state().has_value(); }));
  EXPECT_EQ(r.prompt->state()->app, "claude");
  EXPECT_TRUE(eventually([&] { return r.bubble->opened.load() == 1; }));  // opened after the claim
  *keep = false;
  ASSERT_TRUE(r.h.clock.wait_for_sleepers(1));
  r.h.clock.advance(3s);
  ASSERT_TRUE(eventually([&] { return r.h.clock.sleepers() == 0; }));
}

TEST(ConnectPromptWatch, InvitationRecordsRefusalsAndTheWeekBetweenShowings) {
  struct Case {
    const char* name;
    cn::Invitation record;
    bool invited;
  };
  PromptRig probe;
  const std::uint64_t now = probe.now();
  const Case cases[] = {
      {"never shown", {}, true},
      {"one refusal", {false, 1, 1, std::nullopt}, true},
      {"two refusals", {false, 2, 2, std::nullopt}, false},
      {"don't ask again", {true, 1, 0, std::nullopt}, false},
      {"shown 6 days ago", {false, 1, 0, now - 6 * 86400}, false},
      {"shown 7 days ago", {false, 1, 0, now - 7 * 86400}, true},
      {"shown at the last second", {false, 1, 0, std::numeric_limits<std::uint64_t>::max()}, false},
  };
  for (const auto& c : cases) {
    PromptRig r;
    fs::create_directories(r.dir());
    put(r.dir() / "invitations.json", cn::invitations_text({{"claude", c.record}}));
    r.prompt->watch_pass();
    r.start(*r.claude, 200);
    r.prompt->watch_pass();
    EXPECT_EQ(r.prompt->state().has_value(), c.invited) << c.name;
  }
}

TEST(ConnectPromptWatch, NothingIsOfferedBeforeSetupOrWithoutAModelOrForAnAppNotReady) {
  struct Case {
    const char* name;
    std::function<void(PromptRig&)> arrange;
  };
  const Case cases[] = {
      {"needs setup", [](PromptRig& r) { r.serve_one_model(vurn_core::status::Phase::NeedsSetup); }},
      {"nothing to connect to", [](PromptRig& r) { fs::remove(vc::state::desired::desired_state_path(r.h.root())); }},
      {"not installed", [](PromptRig& r) { r.opencode->installed = false; }},
      {"preflight fails", [](PromptRig& r) { r.opencode->not_ready = "OpenCode is too old"; }},
      {"the model's load failed",
       [](PromptRig& r) {
         auto snap = r.h.agent.current();
         snap.models[0].state = vurn_core::status::ModelState::Failed;
         snap.models[0].load_error = "the model file is damaged";
         r.h.agent.publish(snap);
         ASSERT_TRUE(eventually([&] { return ui::get_ui_status(r.h.state).models[0].load_error.has_value(); }));
       }},
  };
  for (const auto& c : cases) {
    PromptRig r;
    c.arrange(r);
    r.prompt->watch_pass();
    r.start(*r.opencode, 300);
    r.prompt->watch_pass();
    EXPECT_FALSE(r.prompt->state()) << c.name;
    EXPECT_EQ(r.bubble->opened.load(), 0) << c.name;
  }
}

TEST(ConnectPromptWatch, TwoStartsInOnePassInviteTheFirstAppAndKeepTheOthersStart) {
  PromptRig r;
  r.prompt->watch_pass();
  r.start(*r.codex, 400);
  r.start(*r.opencode, 401);
  r.prompt->watch_pass();
  ASSERT_TRUE(r.prompt->state());
  EXPECT_EQ(r.prompt->state()->app, "opencode");
  // While OpenCode's prompt is in invite, even with its bubble closed by other means, no app is
  // invited.
  r.prompt->prompt_window_gone();
  r.prompt->watch_pass();
  EXPECT_EQ(r.prompt->state()->app, "opencode");
  auto closed = r.h.call("prompt_close", R"({"dontAsk":false})");
  ASSERT_TRUE(closed) << CommandHarness::error_of(closed);
  EXPECT_FALSE(r.prompt->state());
  // Codex's start, seen while the prompt was busy, still counts.
  r.prompt->watch_pass();
  ASSERT_TRUE(r.prompt->state());
  EXPECT_EQ(r.prompt->state()->app, "codex");
}

TEST(ConnectPromptWatch, AFailedBubbleGivesUpItsPromptSoAnotherAppIsInvited) {
  PromptRig r;
  r.bubble->opens = false;
  r.prompt->watch_pass();
  r.start(*r.claude, 550);
  r.prompt->watch_pass();
  EXPECT_FALSE(r.prompt->state());
  EXPECT_FALSE(r.bubble->open_now());
  EXPECT_EQ(cn::read_invitation(r.dir(), "claude").shown, 1u);  // the claim stays recorded
  r.bubble->opens = true;
  r.start(*r.codex, 600);
  r.prompt->watch_pass();
  r.start(*r.codex, 601);
  r.prompt->watch_pass();
  ASSERT_TRUE(r.prompt->state());
  EXPECT_EQ(r.prompt->state()->app, "codex");
  EXPECT_TRUE(r.bubble->open_now());
}

TEST(ConnectPromptWatch, AFailedBubbleKeepsAPromptThatMovedOnMeanwhile) {
  PromptRig r;
  r.bubble->opens = false;
  r.poster.queue = true;
  r.invite(*r.claude);
  // The page (from another window) started an attempt before the bubble's turn came.
  auto moved = r.prompt->begin_attempt(pr::Lasts::Always);
  ASSERT_TRUE(moved && *moved);
  r.poster.drain();
  ASSERT_TRUE(r.prompt->state());
  EXPECT_EQ(r.prompt->state()->step, Step::Connecting);
  EXPECT_EQ(r.bubble->changes.load(), 1);
}

TEST(ConnectPromptView, ViewsAsThePageReadsThem) {
  PromptRig r;
  EXPECT_EQ(r.view(), "null");
  r.invite(*r.opencode);
  EXPECT_EQ(
      r.view(),
      R"({"app":"opencode","name":"OpenCode","monogram":"OC","step":"invite","lasts":"always","dont_ask":false,"reason":null,)"
      R"("restart":null,"host":null,"session":false})");
  auto closed = r.h.call("prompt_close", R"({"dontAsk":true})");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(cn::read_invitation(r.dir(), "opencode").suppressed);

  r.codex->host = "ChatGPT";
  r.codex->desktop = {"com.openai.codex", "ChatGPT"};
  r.invite(*r.codex);
  EXPECT_EQ(
      r.view(),
      R"({"app":"codex","name":"Codex","monogram":"Cx","step":"invite","lasts":"always","dont_ask":false,"reason":null,)"
      R"("restart":null,"host":"ChatGPT","session":true})");
  // The desktop app is named only while a restart is carried out.
  auto s = *r.prompt->state();
  s.step = Step::WaitingRestart;
  r.prompt->set_state(s);
  EXPECT_NE(r.view().find(R"("restart":null)"), std::string::npos);
  s.step = Step::Restarting;
  r.prompt->set_state(s);
  EXPECT_NE(r.view().find(R"("restart":"ChatGPT")"), std::string::npos);
}

TEST(ConnectPromptCommands, ArgumentsAreCheckedBeforeTheBody) {
  PromptRig r;
  r.invite(*r.codex);
  EXPECT_TRUE(CommandHarness::error_of(r.h.call("prompt_connect", R"({"lasts":"Always","dontAsk":false})"))
                  .starts_with("invalid args `lasts` for command `prompt_connect`"));
  EXPECT_EQ(CommandHarness::error_of(r.h.call("prompt_close", "{}")), "command prompt_close missing required key dontAsk");
  EXPECT_EQ(r.step(), Step::Invite);
  EXPECT_EQ(r.bubble->destroyed.load(), 0);
}

TEST(ConnectPromptCommands, WithoutAPromptTheAttemptsSayNoConnectionPrompt) {
  PromptRig r;
  for (const char* cmd : {"prompt_save", "prompt_restart"}) {
    EXPECT_EQ(CommandHarness::error_of(r.h.call(cmd)), "no connection prompt") << cmd;
  }
  EXPECT_EQ(CommandHarness::error_of(r.h.call("prompt_connect", R"({"lasts":"always","dontAsk":false})")),
            "no connection prompt");
  for (const char* cmd : {"prompt_back", "prompt_check"}) EXPECT_TRUE(r.h.call(cmd)) << cmd;
  EXPECT_TRUE(r.h.call("prompt_not_now", R"({"dontAsk":true})"));
  EXPECT_TRUE(cn::read_invitations(r.dir()).empty());
}

TEST(ConnectPromptCommands, ARunningCodexNeedsARestartThenSettlesOnceItsProcessesEnd) {
  PromptRig r;
  vc::log::Capture log;
  r.invite(*r.codex, 700);
  r.codex->running = true;
  ASSERT_TRUE(r.h.call("prompt_connect", R"({"lasts":"always","dontAsk":false})"));
  EXPECT_EQ(r.step(), Step::RestartNeeded);
  EXPECT_EQ(r.codex->connects.load(), 0);
  EXPECT_EQ(r.bubble->changes.load(), 2);  // connecting, restart_needed
  ASSERT_TRUE(r.h.call("prompt_save"));
  auto s = r.prompt->state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->step, Step::WaitingRestart);
  EXPECT_EQ(s->generation, 2u);
  EXPECT_EQ(s->processes, (std::vector<cn::Proc>{{700, 1700}}));
  EXPECT_EQ(r.codex->connects.load(), 1);
  EXPECT_EQ(log.count(vc::log::Level::Info, "app connected from the prompt"), 1u);
  EXPECT_EQ(log.at(vc::log::Level::Info, "app connected from the prompt").front().field("lasts") ? *log.at(vc::log::Level::Info, "app connected from the prompt").front().field("lasts") : "", "Always");
  EXPECT_TRUE(eventually([&] { return r.h.agent.count<AgentRequest::ConnectChanged>() == 2; }));
  const int before = r.bubble->changes.load();
  // A check while Codex runs changes nothing.
  ASSERT_TRUE(r.h.call("prompt_check"));
  EXPECT_EQ(r.step(), Step::WaitingRestart);
  EXPECT_EQ(r.bubble->changes.load(), before);
  // Codex quits: the check settles it; it has never used the agent, so its settings are saved,
  // and its first request makes it connected.
  r.end(*r.codex, 700);
  r.codex->running = false;
  ASSERT_TRUE(r.h.call("prompt_check"));
  EXPECT_EQ(r.step(), Step::SettingsSaved);
  ASSERT_TRUE(cn::UsedAppsMemo().record_use({}, r.dir(), "codex", r.now()));  // the agent notes its first request
  r.tick(2s, 2);  // the restart watcher sleeps beside the first-use watcher
  ASSERT_TRUE(eventually([&] { return r.step() == Step::Connected; }));
  // The watcher tells the bubble once the step is set: the count may follow a moment later.
  EXPECT_TRUE(eventually([&] { return r.bubble->changes.load() == before + 2; })) << r.bubble->changes.load();
}

TEST(ConnectPromptCommands, TheRestartWatcherSettlesWhenTheProcessesEndOrAfterHalfAnHour) {
  for (const bool ends : {true, false}) {
    PromptRig r;
    r.invite(*r.claude, 800);
    r.claude->running = true;
    ASSERT_TRUE(r.h.call("prompt_save"));
    ASSERT_EQ(r.step(), Step::WaitingRestart);
    ASSERT_TRUE(cn::UsedAppsMemo().record_use({}, r.dir(), "claude", r.now()));
    r.tick(3s);
    // The watcher looked and went back to sleep.
    ASSERT_TRUE(eventually([&] { return r.h.clock.blocked_calls() >= 2 && r.h.clock.sleepers() == 1; }));
    EXPECT_EQ(r.step(), Step::WaitingRestart);
    if (ends) {
      r.end(*r.claude, 800);
      r.tick(3s);
    } else {
      r.tick(1800s);
    }
    ASSERT_TRUE(eventually([&] { return r.step() == Step::Connected; })) << ends;
  }
}

TEST(ConnectPromptCommands, AHeldChangeKeepsTheWaitUntilItIsMade) {
  PromptRig r;
  r.invite(*r.opencode);
  r.opencode->holds_change = true;
  ASSERT_TRUE(r.h.call("prompt_connect", R"({"lasts":"always","dontAsk":true})"));
  EXPECT_EQ(r.step(), Step::WaitingRestart);
  EXPECT_TRUE(cn::read_invitation(r.dir(), "opencode").suppressed);
  ASSERT_TRUE(r.h.call("prompt_check"));
  EXPECT_EQ(r.step(), Step::WaitingRestart);
  ASSERT_TRUE(cn::cancel_pending_change({}, r.dir(), r.opencode->changes, "opencode"));
  r.end(*r.opencode, 500);
  r.tick(3s);
  ASSERT_TRUE(eventually([&] { return r.step() == Step::SettingsSaved; }));
}

TEST(ConnectPromptCommands, ForTheSessionOnly) {
  // OpenCode offers no session connection; Codex does while it isn't restart-bound.
  PromptRig r;
  r.invite(*r.opencode);
  ASSERT_TRUE(r.h.call("prompt_connect", R"({"lasts":"session","dontAsk":false})"));
  EXPECT_EQ(r.step(), Step::SessionUnavailable);
  EXPECT_EQ(r.prompt->state()->lasts, pr::Lasts::Session);
  ASSERT_TRUE(r.h.call("prompt_back"));
  EXPECT_EQ(r.step(), Step::Invite);
  ASSERT_TRUE(r.h.call("prompt_close", R"({"dontAsk":false})"));

  r.invite(*r.codex, 900);
  r.codex->running = true;
  ASSERT_TRUE(r.h.call("prompt_connect", R"({"lasts":"session","dontAsk":false})"));
  EXPECT_EQ(r.step(), Step::SessionUnavailable);
  r.codex->running = false;
  ASSERT_TRUE(r.h.call("prompt_connect", R"({"lasts":"session","dontAsk":false})"));
  EXPECT_EQ(r.step(), Step::SettingsSaved);
  const auto sessions = cn::read_app_sessions(r.dir());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].app, "codex");
}

TEST(ConnectPromptCommands, ABackOutsideTheTwoStepsChangesNothingButStillEmits) {
  PromptRig r;
  r.invite(*r.claude);
  r.claude->fail_connect = true;
  vc::log::Capture log;
  ASSERT_TRUE(r.h.call("prompt_connect", R"({"lasts":"always","dontAsk":false})"));
  EXPECT_EQ(r.step(), Step::Failed);
  EXPECT_FALSE(r.prompt->state()->reason);
  EXPECT_EQ(log.count(vc::log::Level::Warn, "app not connected from the prompt"), 1u);
  const int before = r.bubble->changes.load();
  ASSERT_TRUE(r.h.call("prompt_back"));
  EXPECT_EQ(r.step(), Step::Failed);
  EXPECT_EQ(r.bubble->changes.load(), before + 1);
  // A failed preflight gives its text as the reason.
  r.claude->fail_connect = false;
  r.claude->not_ready = "Claude Code is too old";
  ASSERT_TRUE(r.h.call("prompt_connect", R"({"lasts":"always","dontAsk":false})"));
  EXPECT_EQ(r.prompt->state()->reason, "Claude Code is too old");
}

TEST(ConnectPromptCommands, TwoNotNowsEndTheInvitationsOfThatApp) {
  PromptRig r;
  r.invite(*r.opencode, 1000);
  ASSERT_TRUE(r.h.call("prompt_not_now", R"({"dontAsk":false})"));
  EXPECT_FALSE(r.prompt->state());
  EXPECT_EQ(r.bubble->destroyed.load(), 1);
  // A week later it is invited once more, and declined again.
  r.h.clock.advance(std::chrono::seconds(cn::kInvitationInterval));
  r.start(*r.opencode, 1001);
  r.prompt->watch_pass();
  ASSERT_TRUE(r.prompt->state());
  ASSERT_TRUE(r.h.call("prompt_not_now", R"({"dontAsk":false})"));
  EXPECT_EQ(cn::read_invitation(r.dir(), "opencode").refusals, 2u);
  r.h.clock.advance(std::chrono::seconds(cn::kInvitationInterval));
  r.start(*r.opencode, 1002);
  r.prompt->watch_pass();
  r.start(*r.opencode, 1003);
  r.prompt->watch_pass();
  EXPECT_FALSE(r.prompt->state());
}

TEST(ConnectPromptCommands, ClosingKeepsAPromptInFlightAndRecordsNothingOutsideInvite) {
  PromptRig r;
  r.invite(*r.codex);
  auto s = *r.prompt->state();
  s.step = Step::Connected;
  r.prompt->set_state(s);
  ASSERT_TRUE(r.h.call("prompt_close", R"({"dontAsk":true})"));
  EXPECT_FALSE(cn::read_invitation(r.dir(), "codex").suppressed);
  EXPECT_FALSE(r.prompt->state());

  r.invite(*r.claude);
  s = *r.prompt->state();
  s.step = Step::Connecting;
  r.prompt->set_state(s);
  ASSERT_TRUE(r.h.call("prompt_close", R"({"dontAsk":false})"));
  EXPECT_EQ(r.step(), Step::Connecting);
  EXPECT_FALSE(r.bubble->open_now());
  // A second attempt while one runs changes nothing.
  ASSERT_TRUE(r.h.call("prompt_save"));
  EXPECT_EQ(r.step(), Step::Connecting);
  EXPECT_EQ(r.claude->connects.load(), 0);
}

TEST(ConnectPromptCommands, TheRestartMakesTheHeldChangeAndReturnsToTheWait) {
  PromptRig r;
  r.invite(*r.codex, 1100);
  EXPECT_TRUE(r.h.call("prompt_restart"));  // not waiting for a restart: nothing
  EXPECT_EQ(r.step(), Step::Invite);
  r.codex->running = true;
  r.codex->holds_change = true;
  ASSERT_TRUE(r.h.call("prompt_save"));
  ASSERT_EQ(r.step(), Step::WaitingRestart);
  ASSERT_TRUE(cn::pending_change_for_app(r.dir(), "codex"));
  r.codex->holds_change = false;

  // Without a desktop app.
  ASSERT_TRUE(r.h.call("prompt_restart"));
  EXPECT_EQ(r.step(), Step::WaitingRestart);
  EXPECT_EQ(r.prompt->state()->reason, "This app can't be restarted from Vurn.");
  EXPECT_TRUE(cn::pending_change_for_app(r.dir(), "codex"));

  r.codex->desktop = {"com.openai.codex", "ChatGPT"};
  const int applies = r.codex->applies.load();
  ASSERT_TRUE(r.h.call("prompt_restart"));
  EXPECT_EQ(r.step(), Step::WaitingRestart);
  EXPECT_EQ(r.prompt->state()->reason, "ChatGPT closed with the connection saved, but didn't open again. Open it yourself.");
  EXPECT_EQ(r.codex->applies.load(), applies + 1);
  EXPECT_FALSE(cn::pending_change_for_app(r.dir(), "codex"));
  EXPECT_EQ(r.prompt->state()->processes, (std::vector<cn::Proc>{{1100, 2100}}));
}

TEST(ConnectPromptCommands, AWatcherOfAnEarlierAttemptChangesNothingOnceThePromptWasReplaced) {
  PromptRig r;
  r.invite(*r.codex, 1200);
  r.codex->running = true;
  ASSERT_TRUE(r.h.call("prompt_save"));
  ASSERT_EQ(r.step(), Step::WaitingRestart);
  ASSERT_TRUE(r.h.call("prompt_close", R"({"dontAsk":false})"));  // in flight: kept
  ASSERT_EQ(r.step(), Step::WaitingRestart);
  // A new invitation (generation 0) replaces the prompt.
  pr::PromptState fresh;
  fresh.app = "claude";
  r.prompt->set_state(fresh);
  const int before = r.bubble->changes.load();
  r.end(*r.codex, 1200);
  r.tick(3s);
  ASSERT_TRUE(eventually([&] { return r.prompt->running_watchers() == 0; }));
  EXPECT_EQ(r.prompt->state()->app, "claude");
  EXPECT_EQ(r.step(), Step::Invite);
  EXPECT_EQ(r.bubble->changes.load(), before);
}

TEST(ConnectPromptLog, RecordsThatCannotBeWrittenAreLoggedAndTheCommandsGoOn) {
  PromptRig r;
  r.invite(*r.claude);
  // invitations.json can no longer be written: a folder stands in its place.
  fs::remove(r.dir() / "invitations.json");
  fs::create_directories(r.dir() / "invitations.json");
  vc::log::Capture log;
  ASSERT_TRUE(r.h.call("prompt_not_now", R"({"dontAsk":true})"));
  EXPECT_EQ(log.count(vc::log::Level::Warn, "Don't ask again not saved"), 1u);
  EXPECT_EQ(log.count(vc::log::Level::Warn, "Not now not recorded"), 1u);
  r.start(*r.codex, 1300);
  r.prompt->watch_pass();
  EXPECT_FALSE(r.prompt->state());
  EXPECT_EQ(log.count(vc::log::Level::Warn, "connection invitation not recorded; not shown"), 1u);
  ASSERT_EQ(log.at(vc::log::Level::Warn, "connection invitation not recorded; not shown").front().target,
            std::string(pr::kTarget));
}

TEST(ConnectPromptLog, ASessionThatCannotBeRecordedIsDisconnectedAgain) {
  PromptRig r;
  r.invite(*r.codex, 1400);
  fs::create_directories(r.dir() / "sessions.json");
  vc::log::Capture log;
  ASSERT_TRUE(r.h.call("prompt_connect", R"({"lasts":"session","dontAsk":false})"));
  EXPECT_EQ(log.count(vc::log::Level::Warn, "session not recorded; disconnecting"), 1u);
  EXPECT_EQ(r.codex->disconnects.load(), 1);
  EXPECT_EQ(r.step(), Step::Failed);
}

// The page's commands, the watcher and the restart watchers at once, many rounds: nothing is
// posted with the prompt lock held, and ASan sees every thread's reads and writes.
TEST(ConnectPromptThreads, EmissionsFromManyThreadsNeverHoldThePromptLock) {
  PromptRig r;
  r.codex->running = true;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (std::uint32_t pid = 2000; !stop; ++pid) {
      r.start(*r.codex, pid);
      r.prompt->watch_pass();
      r.h.clock.advance(std::chrono::seconds(cn::kInvitationInterval));
    }
  });
  const char* calls[][2] = {{"prompt_view", "{}"},
                            {"prompt_not_now", R"({"dontAsk":false})"},
                            {"prompt_connect", R"({"lasts":"always","dontAsk":false})"},
                            {"prompt_save", "{}"},
                            {"prompt_check", "{}"},
                            {"prompt_back", "{}"}};
  for (const auto& call : calls) {
    threads.emplace_back([&, call] {
      for (int i = 0; i < 40; ++i) {
        auto p = r.h.start(call[0], call[1]);
        (void)eventually([&] { return p.answered(); }, 5s);
      }
    });
  }
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  EXPECT_GT(r.bubble->changes.load(), 0);
}

}  // namespace
}  // namespace vurn_test
