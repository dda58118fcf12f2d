// The portable image started from a file manager (no terminal to read) on a data folder while
// the service runs another: a window says that the service runs that folder, so this one runs
// without one, and how to move the service. The hand-over of a signed-in folder says it while its
// agent runs in the process; a first run's install after its sign-in says it before it ends.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/state/session.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/desktop/window_manager.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/virtual_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_test;
using namespace std::chrono_literals;

class AnotherRootsServiceWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_bus()) GTEST_SKIP() << "dbus-daemon isn't installed";
    display_ = virtual_display();
    if (!display_) GTEST_SKIP() << "Xvfb isn't installed";
    if (!plain_window_manager()) GTEST_SKIP() << "openbox isn't installed";
  }
  std::optional<std::string> display_;
};

void sign_in(const fs::path& root) {
  vurn_core::state::session::Session session;
  session.identity = {"d1", "key", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  ASSERT_TRUE(vurn_core::state::session::write_session(session, root));
}

TEST_F(AnotherRootsServiceWindow, AWindowSaysTheServiceRunsAnotherFolderAndHowToMoveIt) {
  struct Case {
    const char* name;
    bool first_run;
    const char* title;
    int code;
  };
  for (const Case c :
       {Case{"the hand-over of a signed-in folder", false, "Tessaryn Vurn runs without a service", 0},
        Case{"a first run's install", true, "Tessaryn Vurn wasn't installed", 1}}) {
    SCOPED_TRACE(c.name);
    ServiceHome s;
    const fs::path a = s.dir.path() / "a", b = s.dir.path() / "b", err = s.dir.path() / "err.txt";
    ASSERT_EQ(s.run(a, {"service", "install"}).code, 0);
    const std::string unit = slurp(s.unit());
    if (!c.first_run) sign_in(b);
    auto image = start_image(s.env, b, err, {{"DISPLAY", *display_}});
    ASSERT_TRUE(image);
    ASSERT_TRUE(eventually([&] { return agent_started(b); }, 30s)) << slurp(err);
    if (c.first_run) {
      sign_in(b);
      ASSERT_TRUE(image->signal(SIGTERM));
    }
    std::vector<unsigned long> told;
    ASSERT_TRUE(eventually([&] { return !(told = managed_windows_titled(c.title)).empty(); }, 60s)) << slurp(err);
    EXPECT_EQ(window_state(told[0]), 1);
    EXPECT_NE(slurp(err).find("the Tessaryn Vurn service runs the data folder " + a.string()), std::string::npos)
        << slurp(err);
    ask_to_close(told[0]);
    if (!c.first_run) {
      EXPECT_TRUE(eventually([&] { return managed_windows_titled(c.title).empty(); }, 10s));
      EXPECT_TRUE(image->signal(SIGTERM));
    }
    const auto ended = image->wait_blocking();
    ASSERT_TRUE(ended && ended->exited) << (ended ? ended->describe() : "not waited for") << "\n" << slurp(err);
    EXPECT_EQ(ended->code, c.code) << slurp(err);
    EXPECT_EQ(slurp(s.unit()), unit) << "the other folder's service stays";
  }
}

}  // namespace
