#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tests/support/scoped_env.hpp"
#include "core/foundation/hash.hpp"
#include "core/facts/machine_id.hpp"
#include "core/foundation/host.hpp"

namespace fs = std::filesystem;
namespace platform = vurn_core::platform;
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
    EXPECT_EQ(platform::find_on_path(c.program), c.want) << c.path.value_or("<unset>") << " " << c.program;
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
  for (const auto& c : cases) EXPECT_EQ(platform::display_path(c.path, c.home), c.want) << c.path;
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
  for (const auto& c : cases) EXPECT_EQ(platform::hide_home_in_text(c.text, c.home), c.want) << c.text;
  ScopedEnv h("HOME", "/home/zed");
  EXPECT_EQ(platform::hide_home_in_text("at /home/zed/x"), "at ~/x");
  EXPECT_EQ(platform::display_path("/home/zed/x"), "~/x");
  EXPECT_EQ(platform::home_dir(), fs::path("/home/zed"));
}

TEST(MachineId, DigestOfTheFirstReadableSource) {
  TempDir dir;
  std::string id = platform::read_machine_id(dir.path());
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(platform::read_machine_id(dir.path()), id);  // stable
  std::ifstream etc("/etc/machine-id");
  std::string raw;
  if (etc >> raw && !raw.empty()) {
    EXPECT_EQ(id, vurn_core::sha256_hex(raw));
  } else {
    // Generated and stored in the state folder: 32 hex digits, no line break.
    std::ifstream stored(dir / "state/machine-id");
    std::string s((std::istreambuf_iterator<char>(stored)), {});
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(id, vurn_core::sha256_hex(s));
  }
  EXPECT_NE(id, raw);  // the raw id is never returned
}

TEST(HostName, IsTheSystemsName) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  if (buf[0]) EXPECT_EQ(platform::host_name(), std::string(buf));
}

TEST(MachineId, SourcesInOrder) {
  TempDir dir;
  fs::path etc = dir / "etc-machine-id", dbus = dir / "dbus-machine-id", root = dir / "root";
  std::ofstream(etc) << "\n";          // only a line break: falls through
  std::ofstream(dbus) << "  dbus-id\n";
  EXPECT_EQ(platform::read_machine_id(root, {etc, dbus}), vurn_core::sha256_hex("dbus-id"));
  EXPECT_FALSE(fs::exists(root / "state/machine-id"));
  fs::create_directories(root / "state");
  std::ofstream(root / "state/machine-id") << "stored-id";
  EXPECT_EQ(platform::read_machine_id(root, {etc, dir / "missing"}), vurn_core::sha256_hex("stored-id"));
  // Nothing readable: a generated id is stored (32 hex digits) and used from then on.
  fs::path fresh = dir / "fresh";
  std::string first = platform::read_machine_id(fresh, {etc});
  std::ifstream in(fresh / "state/machine-id");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first, vurn_core::sha256_hex(stored));
  EXPECT_EQ(platform::read_machine_id(fresh, {etc}), first);
}
