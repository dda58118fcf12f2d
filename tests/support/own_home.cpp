// A home of the test program's own, made before any test runs and taken away at its exit: HOME
// points at a new folder under the temporary folder, and the caller's own XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME and XDG_STATE_HOME are dropped, so that they
// default to folders of that home (the accessibility bus's socket goes under its .cache). Without
// a runtime folder the tray keeps no icon folder, as in a session that has none. Every program a
// test starts (the agent, Xvfb, openbox, dbus-daemon and the accessibility bus it starts, WebKit's
// processes) inherits them: nothing is written into the home of the person who runs the tests,
// and no two test programs running side by side share a settings or cache folder (the
// accessibility bus names its socket after the display's number, which the next test's display
// takes again).
//
// A test program started by another (a test that runs its own program again) keeps the
// environment it was given. Linked into every test program on its own (not through the support
// library), so that it is there whether or not a test names anything of it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Names the home a test program made, for the test programs it starts.
constexpr const char* kMarker = "VURN_TEST_OWN_HOME";

struct OwnHome {
  std::filesystem::path home;
  pid_t maker = ::getpid();

  OwnHome() {
    // A test program that a test starts (itself again, to end it at a chosen moment) keeps the
    // home and folders the test gave it.
    if (std::getenv(kMarker) != nullptr) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vurn-test-home-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    home = pattern;
    ::setenv(kMarker, home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name :
         {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      ::unsetenv(name);
    }
  }

  ~OwnHome() {
    // A forked child that ends through exit() leaves the home to the program that made it.
    if (home.empty() || ::getpid() != maker) return;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;
};

const OwnHome own_home;

}  // namespace
