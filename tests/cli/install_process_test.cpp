// The executable as a process over its installation and its sign-in: `service install` and then
// `uninstall --keep-registration` in a temporary home with a systemctl stand-in on PATH; and
// `setup`'s device-code sign-in in a terminal (tmux) and on a pipe, where the address must show
// before the person approves, not when the process ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/child.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
using namespace vurn_test;

using Env = ProgramEnv;

ProgramRan run(const std::vector<std::string>& args, const Env& env, const fs::path& dir) {
  return run_tessaryn(args, env, dir);
}

TEST(InstallProcess, ServiceInstallThenUninstallLeavesNothing) {
  TempDir dir;
  const fs::path home = dir.path() / "home", root = dir.path() / "root", bin = dir.path() / "bin";
  put(root / "tessaryn", "#!/bin/sh\n");
  fs::create_directories(root / "state");
  fs::create_directories(home);
  put(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (dir.path() / "systemctl.log").string() + "\"\n");
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  std::error_code ec;
  const bool system_alias_before = fs::exists(fs::symlink_status("/usr/local/bin/tessaryn", ec));
  const Env env = {{"HOME", home.string()},
                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                   {"SHELL", "/bin/bash"},
                   {"PATH", bin.string() + ":/usr/bin:/bin"}};

  auto installed = run({"--root", root.string(), "service", "install"}, env, dir.path());
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "added ~/.local/bin to your PATH in ~/.bashrc; new terminals can run `tessaryn`\n");
  const fs::path unit = home / ".config/systemd/user/tessaryn.service";
  const fs::path menu = home / ".local/share/applications/io.tessaryn.desktop.desktop";
  const fs::path autostart = home / ".config/autostart/io.tessaryn.desktop.desktop";
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(menu));
  EXPECT_TRUE(fs::exists(autostart));
  EXPECT_TRUE(fs::is_symlink(home / ".local/bin/tessaryn"));
  EXPECT_NE(slurp(home / ".bashrc").find("tessaryn"), std::string::npos);

  auto removed = run({"--root", root.string(), "uninstall", "--keep-registration"}, env, dir.path());
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "tessaryn removed from this device.\n");
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".local/bin/tessaryn", ec)));
  EXPECT_EQ(slurp(home / ".bashrc").find("tessaryn"), std::string::npos);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(fs::exists(fs::symlink_status("/usr/local/bin/tessaryn", ec)), system_alias_before);
  EXPECT_EQ(slurp(dir.path() / "systemctl.log"),
            "--user daemon-reload\n--user enable --quiet tessaryn.service\n--user restart tessaryn.service\n"
            "--user disable --now --quiet tessaryn.service\n--user daemon-reload\n");
}

constexpr const char* kBlob =
    R"({"schema_version":3,"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7447"],)"
    R"("username":"${identity.device_id}","password":"p"},"routes":{"logs":"${api_url}/logs"}})";

// The fake Brennix of a sign-in that stays pending until approve().
struct SignInBrennix {
  rt::Runtime runtime{rt::RuntimeOptions{1, 0}};
  FakeBrennix brennix{runtime.executor()};
  SignInBrennix() {
    brennix.answer("POST", "/auth/device/code",
                   {200, R"({"device_code":"dc","user_code":"QRST-5678","verification_uri":"https://b.test/device",)"
                         R"("verification_uri_complete":"https://b.test/device?c=QRST-5678","interval":1})"});
    brennix.answer("POST", "/auth/device/token", {400, R"({"detail":{"error":"authorization_pending"}})"});
    brennix.answer("POST", "/devices/register-with-key",
                   {200, std::string(R"({"api_key":"dk","device_id":"dev-9","config":)") + kBlob + "}"});
    brennix.answer("PUT", "/agent/dev-9/status", {204, ""});
  }
  void approve() { brennix.answer("POST", "/auth/device/token", {200, R"({"access_token":"at"})"}); }
  bool approved_yet() const {
    for (const auto& s : brennix.seen_requests()) {
      if (s.target == "/devices/register-with-key") return true;
    }
    return false;
  }
};

const std::string kAddress = "To authorize this device, open:\n\n    https://b.test/device?c=QRST-5678\n\n";

TEST(SignInProcess, ThePipeGetsTheAddressBeforeTheApproval) {
  TempDir dir;
  SignInBrennix b;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  rt::ChildCommand c;
  c.program = VURN_TESSARYN_BINARY;
  c.args = {"setup", "--registration-key", "K", "--root", (dir.path() / "root").string()};
  c.env = {{"TESSARYN_API_BASE", b.brennix.base()}, {"HOME", dir.path().string()}};
  c.env_remove = {"TESSARYN_ROOT", "TESSARYN_DEV_RUN"};
  c.stdout_target = rt::Stdio::from_fd(fds[1]);
  c.kill_on_drop = true;
  auto child = rt::spawn_child(c);
  ASSERT_TRUE(child);
  c.stdout_target = rt::Stdio::null();  // our copy of the write end closed
  std::string out;
  const bool shown = eventually([&] {
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      char buf[512];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out.find("Waiting for authorization...\n") != std::string::npos;
  }, std::chrono::seconds(20));
  EXPECT_TRUE(shown) << out;
  EXPECT_FALSE(b.approved_yet());
  EXPECT_EQ(out.rfind(kAddress, 0), 0u) << out;
  b.approve();
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  for (char buf[512]; ;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_NE(out.find("onboarded as device dev-9\n"), std::string::npos) << out;
}

std::string tmux(const std::string& socket, const std::vector<std::string>& args, const fs::path& dir) {
  rt::ChildCommand c;
  c.program = "tmux";
  c.args = {"-L", socket, "-f", (dir / "tmux.conf").string()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  const fs::path out = dir / ".tmux-out";
  fs::remove(out);
  c.stdout_target = *rt::Stdio::append_to(out);
  auto child = rt::spawn_child(c);
  if (!child) return "";
  (void)child->wait_blocking();
  return slurp(out);
}

TEST(SignInProcess, ATerminalShowsTheAddressBlockThenTheOutcome) {
  TempDir dir;
  SignInBrennix b;
  put(dir.path() / "tmux.conf", "set -g remain-on-exit on\n");
  const std::string socket = "vurn-signin-" + std::to_string(::getpid());
  const std::string command = "env -u TESSARYN_ROOT TESSARYN_API_BASE=" + b.brennix.base() + " HOME=" + dir.path().string() +
                              " " + VURN_TESSARYN_BINARY + " setup --registration-key K --root " +
                              (dir.path() / "root").string() + "; echo $? > " + (dir.path() / "exit-status").string();
  tmux(socket, {"new-session", "-d", "-s", "s", "-x", "160", "-y", "40", command}, dir.path());
  struct Kill {
    std::string socket;
    fs::path dir;
    ~Kill() { (void)tmux(socket, {"kill-server"}, dir); }
  } kill{socket, dir.path()};
  std::string pane;
  const bool waiting = eventually([&] {
    pane = tmux(socket, {"capture-pane", "-p", "-t", "s"}, dir.path());
    return pane.find("Waiting for authorization...") != std::string::npos;
  }, std::chrono::seconds(20));
  ASSERT_TRUE(waiting) << pane;
  EXPECT_FALSE(b.approved_yet());
  EXPECT_NE(pane.find("To authorize this device, open:\n\n    https://b.test/device?c=QRST-5678\n\n"
                      "and approve the request (it should show code QRST-5678)."),
            std::string::npos)
      << pane;
  b.approve();
  // The shell in the pane writes the program's exit status once the program has ended (tmux can
  // mark a pane dead when its terminal closes, before it has the status).
  const fs::path exit_file = dir.path() / "exit-status";
  const bool ended = eventually([&] { return fs::exists(exit_file) && slurp(exit_file).size() > 1; },
                                std::chrono::seconds(20));
  ASSERT_TRUE(ended) << tmux(socket, {"capture-pane", "-p", "-t", "s"}, dir.path());
  EXPECT_EQ(slurp(exit_file), "0\n");
  pane = tmux(socket, {"capture-pane", "-p", "-t", "s"}, dir.path());
  EXPECT_NE(pane.find("onboarded as device dev-9\nstart the agent with: tessaryn run   (or: tessaryn service install)"),
            std::string::npos)
      << pane;
}

}  // namespace
