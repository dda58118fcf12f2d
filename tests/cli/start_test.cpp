// The desktop start over every combination of a portable image (none, the installed copy itself,
// another image), the installed copy, a stored session, a running agent and the user unit, with
// the installer, the service manager and the agent's host faked and the scripted agent on the
// socket: what is called, the marker, the output and the exit status. Then the service start.

#include <sys/stat.h>

#include "tests/cli/harness.hpp"
#include "app/src/start.hpp"
#include "core/daemon/guard.hpp"
#include "core/foundation/log.hpp"

namespace {

using namespace vurn_test;
using namespace tessaryn;
namespace fs = std::filesystem;
namespace log = vurn_core::log;

struct FakeStartHooks final : StartHooks {
  bool unit = false;
  std::optional<fs::path> other_service;  // the data folder the installed service runs, when another
  std::optional<vc::CoreError> install_error;
  std::optional<vc::CoreError> start_error;
  int ui_exit = 0;

  std::vector<std::string> calls;
  std::optional<FirstRun> first_run;

  vc::Result<void, vc::CoreError> install_self_copy(const fs::path& image, const fs::path& root) override {
    calls.push_back("install " + image.filename().string());
    if (install_error) return vc::fail(*install_error);
    return {};
  }
  std::optional<fs::path> another_roots_service(const fs::path&) override { return other_service; }
  vc::Result<void, vc::CoreError> install_program_copy(const fs::path& image, const fs::path&) override {
    calls.push_back("copy " + image.filename().string());
    return {};
  }
  void tell_when_shown(std::string lines) override { calls.push_back("tell " + lines); }
  bool running_installed_copy(const fs::path& root) override { return vc::is_installed_copy(root); }
  bool user_unit_installed() override { return unit; }
  vc::Result<void, vc::CoreError> start_user_service() override {
    calls.push_back("systemctl start");
    if (start_error) return vc::fail(*start_error);
    return {};
  }
  int host_agent(const fs::path&, std::optional<FirstRun> first) override {
    calls.push_back(first ? "ui first-run" : "ui");
    first_run = std::move(first);
    return ui_exit;
  }
};

enum class Image { None, InstalledCopy, Other };
enum class Outcome { HandOver, FirstRunHere, Install, StopThenInstall, QuitWithoutInstall, ThroughService, Here };

// A row with its conditions; an absent condition takes any value.
struct Row {
  Image image;
  std::optional<bool> copy, session, agent, unit;
  Outcome outcome;
};

const std::vector<Row> kRows = {
    // Another image on a computer without the program and without a session: a first run.
    {Image::Other, false, false, true, {}, Outcome::HandOver},
    {Image::Other, false, false, false, {}, Outcome::FirstRunHere},
    // Another image over an installed copy: the running agent is stopped first.
    {Image::Other, true, {}, true, {}, Outcome::StopThenInstall},
    {Image::Other, true, {}, false, {}, Outcome::Install},
    // A session without the copy: a running agent (started some other way) is left alone.
    {Image::Other, false, true, true, {}, Outcome::QuitWithoutInstall},
    {Image::Other, false, true, false, {}, Outcome::Install},
    // Otherwise a running agent shows its window; the installed copy with its unit starts the
    // service; anything else runs here.
    {Image::None, {}, {}, true, {}, Outcome::HandOver},
    {Image::InstalledCopy, {}, {}, true, {}, Outcome::HandOver},
    {Image::InstalledCopy, true, {}, false, true, Outcome::ThroughService},
    {Image::InstalledCopy, {}, {}, false, {}, Outcome::Here},
    {Image::None, {}, {}, false, {}, Outcome::Here},
};

const Row& row_for(Image image, bool copy, bool session, bool agent, bool unit) {
  auto fits = [](const std::optional<bool>& want, bool is) { return !want || *want == is; };
  for (const auto& r : kRows) {
    if (r.image == image && fits(r.copy, copy) && fits(r.session, session) && fits(r.agent, agent) && fits(r.unit, unit)) return r;
  }
  throw std::logic_error("no row");
}

TEST(DesktopStart, EveryCombinationOfImageCopySessionAgentAndUnit) {
  const Request kStatus{Request::Status{}};
  const Request kShutdown{Request::Shutdown{}};
  const Request kShowWindow{Request::ShowWindow{}};
  for (Image image : {Image::None, Image::InstalledCopy, Image::Other}) {
    for (bool copy : {false, true}) {
      for (bool session : {false, true}) {
        for (bool agent : {false, true}) {
          for (bool unit : {false, true}) {
            const Row& row = row_for(image, copy, session, agent, unit);
            SCOPED_TRACE(::testing::Message() << "image " << int(image) << " copy " << copy << " session " << session << " agent "
                                              << agent << " unit " << unit << " -> outcome " << int(row.outcome));
            CliHarness h;
            fs::create_directories(vc::state_dir(h.root()));
            const fs::path installed = vc::root_binary_path(h.root());
            if (copy) put(installed, "#!/bin/sh\n");
            if (session) h.store_session("https://api.brennix.com/api/v1");
            if (agent) h.start_agent().on(kShutdown, ScriptedAgent::leave());
            std::optional<std::string> appimage;
            if (image == Image::InstalledCopy) appimage = installed.string();
            if (image == Image::Other) appimage = (h.root() / ".." / "Tessaryn.AppImage").lexically_normal().string();
            ScopedEnv env("APPIMAGE", appimage);
            FakeStartHooks hooks;
            hooks.unit = unit;
            hooks.ui_exit = 7;

            const int code = desktop_start(DesktopStart{h.root(), true, appimage, h.out, h.err, h.clock}, hooks);

            std::vector<std::string> calls;
            int expected_code = 0;
            std::string out;
            std::vector<Request> asked;
            switch (row.outcome) {
              case Outcome::HandOver: asked = {kStatus, kShowWindow}; break;
              case Outcome::FirstRunHere: calls = {"ui first-run"}; expected_code = 7; break;
              case Outcome::StopThenInstall:
                asked = {kShutdown};
                calls = {"install Tessaryn.AppImage"};
                out = "Tessaryn Vurn installed and starting.\n";
                break;
              case Outcome::Install:
                calls = {"install Tessaryn.AppImage"};
                out = "Tessaryn Vurn installed and starting.\n";
                break;
              case Outcome::QuitWithoutInstall: asked = {kStatus}; break;
              case Outcome::ThroughService: calls = {"systemctl start"}; break;
              case Outcome::Here: calls = {"ui"}; expected_code = 7; break;
            }
            EXPECT_EQ(code, expected_code);
            EXPECT_EQ(hooks.calls, calls);
            EXPECT_EQ(h.out.str(), out);
            EXPECT_EQ(h.err.str(), "");
            if (h.agent) EXPECT_EQ(h.agent->received(), asked);
            EXPECT_EQ(fs::exists(vc::open_preferences_marker_path(h.root())), row.outcome == Outcome::ThroughService);
            if (row.outcome == Outcome::FirstRunHere) {
              EXPECT_EQ(hooks.first_run, (FirstRun{*appimage, false}));
            }
          }
        }
      }
    }
  }
}

// While the installed service runs another data folder: the image over a signed-in folder copies
// the program in without the service, says so (standard error, then the window) and runs the
// agent here; the installed copy runs here rather than starting the other folder's service.
TEST(DesktopStart, BesideAnotherFoldersServiceTheFolderRunsHereWithoutOne) {
  for (const bool image : {true, false}) {
    SCOPED_TRACE(image ? "another image" : "the installed copy");
    CliHarness h;
    fs::create_directories(vc::state_dir(h.root()));
    const fs::path installed = vc::root_binary_path(h.root());
    if (!image) put(installed, "#!/bin/sh\n");
    h.store_session("https://api.brennix.com/api/v1");
    const std::string appimage =
        image ? (h.root() / ".." / "Tessaryn.AppImage").lexically_normal().string() : installed.string();
    ScopedEnv env("APPIMAGE", appimage);
    FakeStartHooks hooks;
    hooks.unit = true;
    hooks.other_service = fs::path("/data/other");
    hooks.ui_exit = 7;
    const int code = desktop_start(DesktopStart{h.root(), true, appimage, h.out, h.err, h.clock}, hooks);
    EXPECT_EQ(code, 7);
    const std::string program = installed.string(), root = h.root().string();
    std::string words;
    for (const std::string& piece :
         {std::string(
              "note: the Tessaryn Vurn service runs the data folder /data/other, which stays as it is, so "),
          root, std::string(" runs without a service\nStart it with `"), program,
          std::string(" run` when you want it running; to move the service to it, run `"), program,
          std::string(" --root /data/other service uninstall`, then `"), program, std::string(" --root "), root,
          std::string(" service install`.\n")})
      words += piece;
    if (image) {
      EXPECT_EQ(hooks.calls, (std::vector<std::string>{"copy Tessaryn.AppImage", "tell " + words, "ui"}));
      EXPECT_EQ(h.err.str(), words);
    } else {
      EXPECT_EQ(hooks.calls, (std::vector<std::string>{"ui"}));
      EXPECT_EQ(h.err.str(), "");
    }
    EXPECT_EQ(h.out.str(), "");
    EXPECT_FALSE(fs::exists(vc::open_preferences_marker_path(h.root())));
  }
}

TEST(DesktopStart, AFirstRunKeepsTheRootItCreated) {
  CliHarness h;
  const fs::path root = h.root() / "fresh";
  const std::string image = (h.root() / "Tessaryn.AppImage").string();
  ScopedEnv env("APPIMAGE", image);
  FakeStartHooks hooks;
  // An unreadable session counts as none: still a first run.
  put(vc::session_file_path(root), "{not json");
  EXPECT_EQ(desktop_start(DesktopStart{root, false, image, h.out, h.err, h.clock}, hooks), 0);
  EXPECT_EQ(hooks.calls, std::vector<std::string>{"ui first-run"});
  EXPECT_EQ(hooks.first_run, (FirstRun{image, true}));
  EXPECT_TRUE(fs::exists(root));
  EXPECT_TRUE(fs::exists(vc::session_file_path(root)));
}

TEST(DesktopStart, FailuresOfTheServiceStartAndOfTheInstall) {
  {
    // The service does not start: logged, and the agent runs here.
    CliHarness h;
    fs::create_directories(vc::state_dir(h.root()));
    const fs::path installed = vc::root_binary_path(h.root());
    put(installed, "#!/bin/sh\n");
    ScopedEnv env("APPIMAGE", installed.string());
    FakeStartHooks hooks;
    hooks.unit = true;
    hooks.start_error = vc::CoreError::other("systemctl exited with 1");
    log::Capture logs;
    EXPECT_EQ(desktop_start(DesktopStart{h.root(), true, installed.string(), h.out, h.err, h.clock}, hooks), 0);
    EXPECT_EQ(hooks.calls, (std::vector<std::string>{"systemctl start", "ui"}));
    const auto warned = logs.at(log::Level::Warn, "agent not started through its unit; running here");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "systemctl exited with 1");
  }
  {
    // No state folder for the marker: the service is not asked, the agent runs here.
    CliHarness h;
    const fs::path installed = vc::root_binary_path(h.root());
    put(installed, "#!/bin/sh\n");
    ScopedEnv env("APPIMAGE", installed.string());
    FakeStartHooks hooks;
    hooks.unit = true;
    EXPECT_EQ(desktop_start(DesktopStart{h.root(), true, installed.string(), h.out, h.err, h.clock}, hooks), 0);
    EXPECT_EQ(hooks.calls, std::vector<std::string>{"ui"});
  }
  // A copy that fails is said as it is, and a full disk in words with the exact text after them.
  struct Refused {
    vc::CoreError error;
    std::string said;
  };
  const Refused refusals[] = {
      {vc::CoreError::other("could not replace the program"), "error: could not replace the program\n"},
      {vc::CoreError::io(
           std::make_error_code(std::errc::no_space_on_device),
           "this program couldn't be copied to /r/tessaryn: the disk is full; free some space and try "
           "again"),
       "error: the disk is full; free some space and try again\ndetails: io: this program couldn't be copied to "
       "/r/tessaryn: the disk is full; free some space and try again\n"},
  };
  for (const Refused& r : refusals) {
    CliHarness h;
    const std::string image = (h.root() / "Tessaryn.AppImage").string();
    ScopedEnv env("APPIMAGE", image);
    FakeStartHooks hooks;
    hooks.install_error = r.error;
    h.store_session("https://api.brennix.com/api/v1");
    EXPECT_EQ(desktop_start(DesktopStart{h.root(), true, image, h.out, h.err, h.clock}, hooks), 1);
    EXPECT_EQ(h.err.str(), r.said);
    EXPECT_EQ(h.out.str(), "");
  }
}

TEST(ServiceStart, RefusesBesideAnAnsweringAgentAndRunsOnceItIsGone) {
  {
    CliHarness h;
    h.start_agent();
    FakeStartHooks hooks;
    std::atomic<int> code{-1};
    std::thread start([&] { code = service_start(h.root(), hooks, h.err, {}, h.clock); });
    while (code == -1) {
      if (h.clock.wait_for_timer_within(vc::daemon::kOtherAgentPoll, std::chrono::milliseconds(20))) {
        h.clock.advance(vc::daemon::kOtherAgentPoll);
      }
    }
    start.join();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(h.err.str(),
              "error: Tessaryn Vurn is already running on this computer; `tessaryn status` shows it. A second copy would "
              "sign in as this device too\n");
    EXPECT_TRUE(hooks.calls.empty());
  }
  CliHarness h;
  FakeStartHooks hooks;
  hooks.ui_exit = 0;
  EXPECT_EQ(service_start(h.root(), hooks, h.err, {}, h.clock), 0);
  EXPECT_EQ(hooks.calls, std::vector<std::string>{"ui"});
}

TEST(ProgramEntry, TheRootIsExportedAbsoluteOnce) {
  struct Case {
    std::optional<fs::path> given;
    std::optional<std::string> env;
    std::optional<std::string> exported;  // relative to the current folder when not absolute
  };
  const std::vector<Case> table = {
      {fs::path("rel/root"), std::nullopt, "rel/root"},
      {fs::path("/abs/root"), std::string("/other"), "/abs/root"},
      {std::nullopt, std::string("rel"), "rel"},
      {std::nullopt, std::string("/abs"), "/abs"},
      {std::nullopt, std::string(""), ""},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : table) {
    ScopedEnv env("TESSARYN_ROOT", c.env);
    export_root(c.given);
    const char* now = std::getenv("TESSARYN_ROOT");
    std::optional<std::string> expected = c.exported;
    if (expected && !expected->empty() && expected->front() != '/') expected = (fs::current_path() / *expected).string();
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, expected);
  }
}

}  // namespace
