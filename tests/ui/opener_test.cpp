// Handing addresses and folders to xdg-open.

#include <gtest/gtest.h>

#include "app/src/ui/opener.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "tests/support/fake_programs.hpp"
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

}  // namespace
}  // namespace tessaryn::ui
