// Whether a program found for an app (Codex's) is one another account could have put where it is:
// the folders on its way, its own mode and its owner, for the path as found and the file a link
// leads to. The files are made with owners of their own, so the test runs as root.

#include "core/connect/foreign_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using vurn_core::connect::why_another_account_could_have_put;
using vurn_test::TempDir;

constexpr uid_t kPerson = 1000;
constexpr uid_t kBrew = 1500;  // a Homebrew prefix's own account
constexpr uid_t kOther = 65534;

void own(const fs::path& p, uid_t uid, mode_t mode) {
  ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

TEST(ForeignProgram, OnlyAProgramNoOtherAccountCouldHavePutThereRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  enum class Link { none, from_own_folder, from_open_folder };
  struct Case {
    const char* name;
    mode_t up_mode;   // the folder above the program's folder
    uid_t bin_owner;  // the program's folder
    mode_t bin_mode;
    uid_t file_owner;
    mode_t file_mode;
    Link link;        // the program is found through a link to it
    const char* why;  // what the refusal says; null: it runs
  };
  const Case cases[] = {
      {"the person's own, in the person's folder", 0755, kPerson, 0755, kPerson, 0755, Link::none, nullptr},
      {"root's, in root's folder", 0755, 0, 0755, 0, 0755, Link::none, nullptr},
      {"a Homebrew prefix's own account's, in its folder", 0755, kBrew, 0755, kBrew, 0755, Link::none, nullptr},
      {"root's, in the Homebrew account's folder", 0755, kBrew, 0755, 0, 0755, Link::none, nullptr},
      {"another account's, in the person's folder", 0755, kPerson, 0755, kOther, 0755, Link::none,
       "it belongs to the account "},
      {"another account's, in root's folder", 0755, 0, 0755, kOther, 0755, Link::none, "(uid 65534)"},
      {"the person's own, in a folder of mode 1777", 0755, 0, 01777, kPerson, 0755, Link::none,
       "the folder @BIN@ can be written by every account"},
      {"the person's own, in a folder every account writes", 0755, kPerson, 0777, kPerson, 0755, Link::none,
       "the folder @BIN@ can be written by every account"},
      {"writable by every account", 0755, kPerson, 0755, kPerson, 0757, Link::none,
       "it can be written by every account"},
      {"below a folder every account writes, not sticky", 0777, kPerson, 0755, kPerson, 0755, Link::none,
       "the folder @UP@ can be written by every account"},
      {"below a sticky folder every account writes, in the person's folder", 01777, kPerson, 0755, kPerson, 0755,
       Link::none, nullptr},
      {"below a sticky folder every account writes, in another account's folder", 01777, kOther, 0755, kOther,
       0755, Link::none, "the folder @UP@ can be written by every account"},
      {"a link in the person's folder to a file in a folder of mode 1777", 0755, 0, 01777, kPerson, 0755,
       Link::from_own_folder, "the folder @BIN@ can be written by every account"},
      {"a link in the person's folder to another account's file", 0755, kPerson, 0755, kOther, 0755,
       Link::from_own_folder, "@BIN@/codex belongs to the account "},
      {"a link in the person's folder to root's file", 0755, kPerson, 0755, 0, 0755, Link::from_own_folder,
       nullptr},
      {"a link in a folder of mode 1777 to root's file", 0755, 0, 0755, 0, 0755, Link::from_open_folder,
       "the folder @OPEN@ can be written by every account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path up = dir.path() / "up";
    const fs::path bin = up / "bin";
    const fs::path program = bin / "codex";
    vurn_test::put(program, "#!/bin/sh\nexit 0\n");
    own(program, c.file_owner, c.file_mode);
    own(bin, c.bin_owner, c.bin_mode);
    own(up, 0, c.up_mode);
    fs::path found = program;
    const fs::path own_folder = dir.path() / "mine";
    const fs::path open_folder = dir.path() / "shared";
    if (c.link != Link::none) {
      const fs::path folder = c.link == Link::from_own_folder ? own_folder : open_folder;
      fs::create_directories(folder);
      own(folder, kPerson, c.link == Link::from_own_folder ? 0755 : 01777);
      found = folder / "codex";
      fs::create_symlink(program, found);
      ASSERT_EQ(::lchown(found.c_str(), kPerson, kPerson), 0);
    }
    const auto why = why_another_account_could_have_put(found, kPerson);
    if (!c.why) {
      EXPECT_FALSE(why) << *why;
      continue;
    }
    ASSERT_TRUE(why);
    std::string expected = c.why;
    for (const auto& [mark, path] :
         {std::pair<std::string, fs::path>{"@BIN@", bin}, {"@UP@", up}, {"@OPEN@", open_folder}}) {
      if (auto at = expected.find(mark); at != std::string::npos) expected.replace(at, mark.size(), path.string());
    }
    EXPECT_NE(why->find(expected), std::string::npos) << *why;
  }
}

// A path that leads nowhere, or through a folder that can't be looked at, is not run either.
TEST(ForeignProgram, AProgramThatCantBeLookedAtDoesntRun) {
  TempDir dir;
  const auto why = why_another_account_could_have_put(dir.path() / "gone" / "codex", ::geteuid());
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("couldn't be looked at"), std::string::npos) << *why;
}

}  // namespace
