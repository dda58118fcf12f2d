// The portable image started on a data folder while the service runs another: the hand-over of a
// signed-in folder and a first run's install after its sign-in copy the program in and leave the
// other folder's unit, roll-back unit and entries as they are; the folder then runs without a
// service, and standard error says that the service runs the other folder and how to move it.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/root.hpp"
#include "core/platform/data_folder.hpp"
#include "core/runtime/child.hpp"
#include "core/state/session.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
using namespace vurn_test;
using namespace std::chrono_literals;

void sign_in(const fs::path& root) {
  vurn_core::state::session::Session session;
  session.identity = {"d1", "key", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  ASSERT_TRUE(vurn_core::state::session::write_session(session, root));
}

// For each way the image comes to install a second folder: the other folder's service stays
// whole (its unit, roll-back unit, menu and autostart entries byte for byte, the service manager
// never asked to enable or restart anything), the folder gets the program, and standard error
// says which folder the service runs and the commands that move it. The signed-in folder's
// hand-over runs its agent in the process, which SIGTERM ends with 0; the first run's install
// after its sign-in ends with 1, as when no service can be installed.
TEST(AnotherRootsServiceProcess, TheImageLeavesTheServiceOfAnotherFolderAsItIs) {
  struct Case {
    const char* name;
    bool first_run;  // no session before the start: the sign-in comes while it runs
  };
  for (const Case c : {Case{"the hand-over of a signed-in folder", false}, Case{"a first run's install", true}}) {
    SCOPED_TRACE(c.name);
    ServiceHome s;
    const fs::path a = s.dir.path() / "a", b = s.dir.path() / "b", err = s.dir.path() / "err.txt";
    ASSERT_EQ(s.run(a, {"service", "install"}).code, 0);
    const std::vector<fs::path> files = {s.unit(), s.home / ".config/systemd/user/tessaryn-rollback.service",
                                         s.home / ".local/share/applications/io.tessaryn.Vurn.desktop",
                                         s.home / ".config/autostart/io.tessaryn.Vurn.desktop"};
    std::map<fs::path, std::string> before;
    for (const fs::path& f : files) before[f] = slurp(f);
    ASSERT_NE(before[s.unit()].find(a.string()), std::string::npos);
    fs::remove(s.dir.path() / "systemctl.log");
    if (!c.first_run) sign_in(b);

    auto image = start_image(s.env, b, err);
    ASSERT_TRUE(image);
    ASSERT_TRUE(eventually([&] { return agent_started(b); }, 30s)) << slurp(err);
    if (c.first_run) sign_in(b);
    const std::string program = (b / "tessaryn").string();
    std::string words = "the Tessaryn Vurn service runs the data folder " + a.string();
    words += ", which stays as it is, so " + b.string() + " runs without a service\nStart it with `" + program;
    words += " run` when you want it running; to move the service to it, run `" + program;
    words += " --root " + a.string() + " service uninstall`, then `" + program;
    words += " --root " + b.string() + " service install`.\n";
    if (!c.first_run) {
      ASSERT_TRUE(eventually([&] { return slurp(err).find(words) != std::string::npos; }, 10s)) << slurp(err);
      EXPECT_NE(slurp(err).find("note: " + words), std::string::npos) << slurp(err);
    }
    ASSERT_TRUE(image->signal(SIGTERM));
    const auto ended = image->wait_blocking();
    ASSERT_TRUE(ended && ended->exited) << slurp(err);
    EXPECT_EQ(ended->code, c.first_run ? 1 : 0) << slurp(err);
    if (c.first_run) {
      EXPECT_NE(slurp(err).find("error: this device is signed in, but Tessaryn Vurn couldn't be installed to run "
                                "on its own: " +
                                words),
                std::string::npos)
          << slurp(err);
    }
    EXPECT_EQ(slurp(err).find("installed and starting"), std::string::npos) << slurp(err);
    for (const fs::path& f : files) EXPECT_EQ(slurp(f), before[f]) << f;
    const std::string asked = slurp(s.dir.path() / "systemctl.log");
    EXPECT_EQ(asked.find("enable"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("restart"), std::string::npos) << asked;
    EXPECT_EQ(slurp(b / "tessaryn"), slurp(vurn_test::built::tessaryn()));
    EXPECT_TRUE(vurn_core::platform::data_folder::is_installed_program(b));
  }
}

}  // namespace
