// The executable as a process: a usage error ends with 2 before the data root, logging or a
// runtime exist; help and the version go to standard output; a command's log lines go to
// standard error, never into its output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/src/start.hpp"
#include "core/foundation/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using vurn_test::TempDir;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs the program with `args` in `cwd`, its two outputs kept (read after it ended: they are small).
Ran run_program(const std::vector<std::string>& args, const fs::path& cwd) {
  const fs::path out_file = cwd / ".out", err_file = cwd / ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(VURN_TESSARYN_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VURN_TESSARYN_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Ran r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = vurn_test::slurp(out_file);
  r.err = vurn_test::slurp(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return r;
}

TEST(Process, AUsageErrorEndsWithTwoBeforeTheRootIsTouched) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  vurn_test::ScopedEnv env("TESSARYN_ROOT", std::nullopt);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", root.string(), "status", "--json=true"}, {"--root", root.string(), "nope"},
        {"--root", root.string(), "run", "extra"}, {"status", "--root"}}) {
    auto r = run_program(args, dir.path());
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(root)) << args.back();
  }
  // Help and the version print on standard output and end with 0, also touching nothing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--root", root.string(), "--help"}, {"--version"},
                                               {"--root", root.string(), "help", "models"}}) {
    auto r = run_program(args, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST(Process, StatusWithoutAnAgentPrintsOneLineOfJson) {
  TempDir dir;
  auto r = run_program({"--root", "rel", "status", "--json"}, dir.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"running\":false}\n");
  auto text = run_program({"--root", "rel", "status"}, dir.path());
  EXPECT_EQ(text.out, "tessaryn not running\n");
  // A command of a later share fails as not built yet.
  auto later = run_program({"--root", "rel", "reset"}, dir.path());
  EXPECT_EQ(later.code, 1);
  EXPECT_EQ(later.err, "error: `tessaryn reset` isn't built yet\n");
  EXPECT_EQ(later.out, "");
}

// The commands' logging: a warning goes to standard error, so that it never lands inside what
// a script reads from standard output.
TEST(Process, CommandsLogToStandardError) {
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(out_pipe[1], 1);
  ::dup2(err_pipe[1], 2);
  tessaryn::set_up_command_logging();
  LOG_WARN("tessaryn", "invalid port override, using default");
  vurn_core::log::flush();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  vurn_core::log::use_console(vurn_core::log::ConsoleStream::Stderr);
  for (int fd : {out_pipe[1], err_pipe[1], saved_out, saved_err}) ::close(fd);
  EXPECT_EQ(drain(out_pipe[0]), "");
  EXPECT_NE(drain(err_pipe[0]).find("WARN tessaryn: invalid port override, using default"), std::string::npos);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
}

}  // namespace
