// The folder watch behind the passes an idle agent leaves out: every kind of change a writer makes
// (from this process or another) is seen at the next ask, and a lock taken or a file read is not.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/foundation/atomic.hpp"
#include "core/foundation/folder_watch.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using vurn_core::FolderWatch;
using Look = FolderWatch::Look;

// The order of the members matters: folder is built from dir.path(), so dir must be declared
// first. The folder is only named here and not made, which lets a test begin without it.
struct FolderWatchTest : ::testing::Test {
  vurn_test::TempDir dir;
  fs::path folder = dir.path() / "connect";
  fs::path file(const char* name) const { return folder / name; }
};

TEST_F(FolderWatchTest, EachWriteIsSeenOnceAndLookingOrLockingIsNot) {
  fs::create_directories(folder);
  vurn_test::put(file("old.json"), "[]");
  // old.json is there before the watch is, so the first Changed below does not come from a write
  // made after it began.
  FolderWatch watch(folder);
  EXPECT_EQ(watch.look(), Look::Changed) << "the first ask knows nothing yet";
  EXPECT_EQ(watch.look(), Look::Unchanged);

  struct Case {
    const char* what;
    std::function<void()> change;
    Look expected;
  };
  // The rows run in order on one folder and build on each other: pending.json must be created
  // before it is written in place, has its mode changed or is read.
  const Case cases[] = {
      {"a file created", [&] { vurn_test::put(file("pending.json"), "[]"); }, Look::Changed},
      {"a file written in place", [&] { vurn_test::put(file("pending.json"), "[1]"); }, Look::Changed},
      {"a file replaced atomically",
       [&] { ASSERT_TRUE(vurn_core::write_file_atomic(file("sessions.json"), "[]", true)); }, Look::Changed},
      {"a file removed", [&] { fs::remove(file("old.json")); }, Look::Changed},
      {"a file's mode changed", [&] { ::chmod(file("pending.json").c_str(), 0600); }, Look::Changed},
      {"a lock file made and locked",
       [&] {
         // This adds a new file to the folder and closes a descriptor opened for writing, yet no
         // byte is written, and the watch must stay at Unchanged.
         const int fd = ::open(file("connect.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
         ASSERT_GE(fd, 0);
         ::flock(fd, LOCK_EX);
         ::close(fd);
       },
       Look::Unchanged},
      {"a file read", [&] { (void)vurn_test::slurp(file("pending.json")); }, Look::Unchanged},
      {"a file written by another process",
       [&] {
         // The child leaves through _exit, so it runs neither the rest of the tests nor the
         // destructor of the parent's TempDir. Its exit code is 0 only if the file opened and both
         // bytes were written.
         const pid_t child = ::fork();
         if (child == 0) {
           const int fd = ::open((folder / "x-0123abcd.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
           ::_exit(fd >= 0 && ::write(fd, "{}", 2) == 2 ? 0 : 1);
         }
         int status = 0;
         // Waiting for the child puts its write before the next look. A failed ASSERT returns from
         // this lambda only, so the loop still goes on to its checks.
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_EQ(status, 0);
       },
       Look::Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(watch.look(), c.expected);
    EXPECT_EQ(watch.look(), Look::Unchanged) << "a change is told once";
  }
}

TEST_F(FolderWatchTest, AFolderThatComesGoesAndComesBackIsFollowed) {
  FolderWatch watch(folder);
  // Missing is a state and not an event: unlike Changed, it is told at each ask for as long as the
  // folder is absent.
  EXPECT_EQ(watch.look(), Look::Missing);
  EXPECT_EQ(watch.look(), Look::Missing);
  fs::create_directories(folder);
  vurn_test::put(file("pending.json"), "[]");
  EXPECT_EQ(watch.look(), Look::Changed) << "made after the watch began";
  EXPECT_EQ(watch.look(), Look::Unchanged);

  fs::remove_all(folder);
  EXPECT_EQ(watch.look(), Look::Missing);
  // The folder is still empty here, so its return alone must count as a change.
  fs::create_directories(folder);
  EXPECT_EQ(watch.look(), Look::Changed) << "made again";
  vurn_test::put(file("sessions.json"), "[]");
  EXPECT_EQ(watch.look(), Look::Changed) << "the new folder is the one watched";
  EXPECT_EQ(watch.look(), Look::Unchanged);

  // Replaced by a rename, as a restore from a copy would.
  fs::create_directories(dir.path() / "other");
  // No look falls between the two renames, so the watch never finds the path missing. It has to
  // notice that another folder now stands there, while the one it knew lives on as "gone".
  fs::rename(folder, dir.path() / "gone");
  fs::rename(dir.path() / "other", folder);
  EXPECT_EQ(watch.look(), Look::Changed);
  vurn_test::put(file("pending.json"), "[]");
  EXPECT_EQ(watch.look(), Look::Changed) << "the folder now at the path is the one watched";
  EXPECT_EQ(watch.look(), Look::Unchanged);
}

}  // namespace
