// Handing addresses and folders to xdg-open.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "app/src/ui/opener.hpp"
#include "core/platform/programs.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace tessaryn::ui {
namespace {

TEST(Opener, WebAddressesOnly) {
  struct Case {
    const char* url;
    bool web;
  } cases[] = {
      {"https://app.brennix.com/device?x=1&y=2", true}, {"HTTP://example.com/", true}, {"hTtPs://x", true},
      {"http:example.com", false}, {"mailto:someone@example.com", false}, {"file:///etc/passwd", false},
      {"data:text/html,hi", false}, {"", false}, {"javascript://x", false}, {"xhttps://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.url), c.web) << c.url;

  vurn_test::FakePrograms programs;
  vurn_core::log::Capture capture;
  open_url_in_browser(programs, "https://app.brennix.com/device?x=1&y=2");
  open_url_in_browser(programs, "file:///etc/passwd");
  EXPECT_EQ(programs.lines(), std::vector<std::string>{"xdg-open https://app.brennix.com/device?x=1&y=2"});
  EXPECT_EQ(capture.count(vurn_core::log::Level::Warn, "refusing to open a non-web URL"), 1u);
}

TEST(Opener, Folders) {
  vurn_test::TempDir dir;
  vurn_test::FakePrograms programs;
  show_file_in_folder(programs, "/tmp/a/b.txt");
  show_file_in_folder(programs, "/");
  open_logs_folder(programs, dir.path());
  EXPECT_TRUE(std::filesystem::is_directory(vurn_core::logs_dir(dir.path())));
  EXPECT_EQ(programs.lines(), (std::vector<std::string>{"xdg-open /tmp/a", "xdg-open /",
                                                         "xdg-open " + vurn_core::logs_dir(dir.path()).string()}));
}

// This process's children named `name`: how many have ended unreaped, how many still run.
std::pair<std::size_t, std::size_t> children_named(const std::string& name) {
  std::size_t zombies = 0, running = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) S ppid ...": the name may hold blanks, so read after its closing parenthesis.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    const char state = line[close + 2];
    const long parent = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (parent != ::getpid() || line.substr(open + 1, close - open - 1) != name) continue;
    ++(state == 'Z' ? zombies : running);
  }
  return {zombies, running};
}

TEST(Opener, EveryOpenerThatEndsIsReaped) {
  vurn_test::TempDir dir;
  const auto opener = dir.path() / "xdg-open";
  const auto ran = dir.path() / "ran";
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << ran.string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  vurn_test::ScopedEnv env("PATH", dir.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  auto& programs = vurn_core::platform::system_programs();
  for (int i = 0; i < 3; ++i) open_url_in_browser(programs, "https://example.com/" + std::to_string(i));
  show_file_in_folder(programs, dir.path() / "a.txt");
  open_logs_folder(programs, dir.path());
  const auto lines = [&] {
    std::ifstream in(ran);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  ASSERT_TRUE(vurn_test::eventually([&] { return lines() == 5 && children_named("xdg-open").second == 0; },
                                    std::chrono::seconds(10)))
      << "the stand-in openers did not all run and end";
  EXPECT_TRUE(vurn_test::eventually([&] { return children_named("xdg-open").first == 0; }, std::chrono::seconds(5)))
      << children_named("xdg-open").first << " ended openers left unreaped";
}

}  // namespace
}  // namespace tessaryn::ui
