#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tests/support/scoped_env.hpp"
#include "core/foundation/host.hpp"

namespace fs = std::filesystem;
using namespace vurn_core;
using vurn_test::ScopedEnv;
using vurn_test::TempDir;

TEST(FindOnPath, Table) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b/tool-dir");
  std::ofstream(dir / "b/tool") << "";  // not executable: still found
  struct Case {
    std::optional<std::string> path;
    const char* program;
    bool want;
  };
  std::string a = (dir / "a").string(), b = (dir / "b").string();
  const Case cases[] = {
      {std::nullopt, "tool", false},
      {a + ":" + b, "tool", true},
      {"::" + b, "tool", true},
      {a, "tool", false},
      {b, "tool-dir", false},  // a folder does not count
      {"", "tool", false},
  };
  for (const auto& c : cases) {
    ScopedEnv e("PATH", c.path);
    EXPECT_EQ(find_on_path(c.program), c.want) << c.path.value_or("<unset>") << " " << c.program;
  }
}

TEST(DisplayPath, Table) {
  std::optional<fs::path> home = fs::path("/home/ann");
  struct Case {
    const char* path;
    std::optional<fs::path> home;
    const char* want;
  };
  const Case cases[] = {
      {"/home/ann", home, "~/"},
      {"/home/ann/", home, "~/"},
      {"/home/ann/.config/x.json", home, "~/.config/x.json"},
      {"/home/anna/x", home, "/home/anna/x"},
      {"/etc/hosts", home, "/etc/hosts"},
      {"/home/ann/x", fs::path("/home/ann/"), "~/x"},
      {"/home/ann/x", std::nullopt, "/home/ann/x"},
      {"/home/ann/\xff.txt", home, "~/\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.path, c.home), c.want) << c.path;
}

TEST(HideHomeInText, Table) {
  struct Case {
    const char* text;
    std::optional<fs::path> home;
    const char* want;
  };
  const Case cases[] = {
      {"open /home/ann/a and /home/ann/b", fs::path("/home/ann"), "open ~/a and ~/b"},
      {"/home/anna/x", fs::path("/home/ann"), "~a/x"},
      {"/x /y", fs::path("/"), "/x /y"},
      {"/home/ann", std::nullopt, "/home/ann"},
      {"aaaa", fs::path("aa"), "~~"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_home_in_text(c.text, c.home), c.want) << c.text;
  ScopedEnv h("HOME", "/home/zed");
  EXPECT_EQ(hide_home_in_text("at /home/zed/x"), "at ~/x");
  EXPECT_EQ(display_path("/home/zed/x"), "~/x");
  EXPECT_EQ(home_dir(), fs::path("/home/zed"));
}

TEST(HostName, IsTheSystemsName) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  if (buf[0]) EXPECT_EQ(host_name(), std::string(buf));
}
