#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/foundation/user_file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
using namespace vurn_core;
using vurn_test::put;
using vurn_test::TempDir;

namespace {

// What may stand at a path in a person's folders, and what a read of it gives: the bytes, a
// refusal naming the path, or the system's error. Nothing of it waits (the pipe has no writer)
// or reads without end (the device).
TEST(UserFile, OnlyRegularFilesUpToTheLimitAreRead) {
  TempDir dir;
  const std::string not_regular = " isn't a regular file";
  const std::string too_large = " is larger than 16 MiB; Vurn doesn't edit files this large";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string got;  // the bytes, or "!" and the refusal after the path, or "missing"
  };
  const std::vector<Case> cases = {
      {"a file", [](const fs::path& p) { put(p, "{}"); }, "{}"},
      {"an empty file", [](const fs::path& p) { put(p, ""); }, ""},
      {"a link to a file",
       [&](const fs::path& p) {
         put(dir.path() / "real", "x");
         fs::create_symlink(dir.path() / "real", p);
       },
       "x"},
      {"exactly 16 MiB", [](const fs::path& p) { put(p, std::string(kUserFileLimit, 'a')); },
       std::string(kUserFileLimit, 'a')},
      {"a byte more", [](const fs::path& p) { put(p, std::string(kUserFileLimit + 1, 'a')); }, "!" + too_large},
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "!" + not_regular},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "!" + not_regular},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "!" + not_regular},
      {"a link to itself", [](const fs::path& p) { fs::create_symlink(p, p); },
       "!" + std::string(" is a link that leads back to itself")},
      {"nothing", [](const fs::path&) {}, "missing"},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/x", p); }, "missing"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / ("case" + std::to_string(i++));
    c.make(p);
    auto read = read_user_file_if_exists(p);
    if (c.got == "missing") {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_FALSE(*read);
    } else if (c.got.starts_with("!")) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), p.string() + c.got.substr(1));
      EXPECT_STREQ(read.error().category(), "config_unreadable");
    } else {
      ASSERT_TRUE(read) << read.error().text();
      ASSERT_TRUE(*read);
      EXPECT_EQ(**read, c.got);
    }
  }
}

TEST(UserFile, AFileThatCannotBeOpenedIsTheSystemsError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const fs::path p = dir.path() / "locked";
  put(p, "x");
  ::chmod(p.c_str(), 0);
  auto read = read_user_file(p);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().io_code(), std::errc::permission_denied);
}

}  // namespace
