// The executable as a process: a usage error ends with 2 before the data root, logging or a
// runtime exist; help and the version go to standard output; a command's log lines go to its log
// file, never into its output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/clock.hpp"
#include "core/status/records.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"
#include "tests/support/raw_terminal.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_agent.hpp"

namespace {

namespace fs = std::filesystem;
using vurn_test::TempDir;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` in `cwd`, its two outputs kept (read after it ended: they are small).
Ran run_program(const std::vector<std::string>& args, const fs::path& cwd,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const fs::path out_file = cwd / ".out", err_file = cwd / ".err";
  // The child's environment, made before the fork: only async-signal-safe calls after it.
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    const auto eq = var.find('=');
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || var.compare(0, eq, name) == 0;
    if (!replaced) vars.push_back(var);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(vurn_test::built::tessaryn())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(vurn_test::built::tessaryn(), argv.data(), envp.data());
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

// Help on a terminal is laid out within its width: a narrow one folds the descriptions, a very
// wide one still stops at 100 columns, where lines grow too long to read.
TEST(Process, HelpFitsTheTerminalItIsShownOn) {
  struct Case {
    unsigned short columns;
    std::size_t widest;
  };
  for (const Case c : {Case{60, 60}, Case{200, 100}}) {
    auto terminal = vurn_test::open_raw_terminal();
    ASSERT_TRUE(terminal);
    struct winsize size {};
    size.ws_col = c.columns;
    size.ws_row = 40;
    ASSERT_EQ(::ioctl(terminal->slave, TIOCSWINSZ, &size), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(terminal->slave, 1);
      ::execl(vurn_test::built::tessaryn(), vurn_test::built::tessaryn(), "connect", "--help",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string help = vurn_test::terminal_output(*terminal);
    EXPECT_NE(help.find("Point an app at this device's models"), std::string::npos) << help;
    std::size_t widest = 0;
    for (std::size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
      widest = std::max(widest, end - at);
    }
    EXPECT_LE(widest, c.widest) << c.columns << " columns:\n" << help;
    EXPECT_GT(widest, std::size_t{50}) << help;
  }
}

// What a terminal of `columns` shows of the program run with `args` (both of its outputs), and
// how it ended.
struct Screen {
  std::string text;
  int status = -1;
};
Screen on_terminal(const std::vector<std::string>& args, unsigned short columns) {
  auto terminal = vurn_test::open_raw_terminal();
  if (!terminal) return {"no terminal"};
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = 40;
  if (::ioctl(terminal->slave, TIOCSWINSZ, &size) != 0) return {"no size"};
  std::vector<char*> argv{const_cast<char*>(vurn_test::built::tessaryn())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(terminal->slave, 1);
    ::dup2(terminal->slave, 2);
    ::execv(vurn_test::built::tessaryn(), argv.data());
    ::_exit(127);
  }
  // Read while it writes: a long screen must not wait for room in the terminal.
  ::close(terminal->slave);
  terminal->slave = -1;
  Screen screen;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(terminal->master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) screen.text.append(buf, static_cast<std::size_t>(n));
  const int read_end = n < 0 ? errno : 0;
  while (::waitpid(pid, &screen.status, 0) < 0 && errno == EINTR) {
  }
  // Once the program has ended, whatever the terminal still holds is read too, however its end
  // was told (EIO or an end of file), so that a busy machine's late delivery loses nothing.
  ::fcntl(terminal->master, F_SETFL, O_NONBLOCK);
  while ((n = ::read(terminal->master, buf, sizeof buf)) > 0) screen.text.append(buf, static_cast<std::size_t>(n));
  if (read_end != 0 && read_end != EIO)
    screen.text += "\n(read failed: " + std::string(std::strerror(read_end)) + ")";
  ::close(terminal->master);
  return screen;
}

// The help of `args` as a terminal of `columns` shows it.
std::string help_on_terminal(const std::vector<std::string>& args, unsigned short columns) {
  Screen screen = on_terminal(args, columns);
  if (!WIFEXITED(screen.status) || WEXITSTATUS(screen.status) != 0)
    screen.text += "\n(ended with " + std::to_string(screen.status) + ")";
  return screen.text;
}

// `text` with every run of spaces and line ends made one space: its words, whatever the layout.
std::string words_of(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Every help screen fits the terminal it is shown on: from 60 columns in a column of names beside
// their descriptions, below that each description under its name; only a name longer than the
// whole width passes it, on a line of its own.
TEST(Process, EveryHelpScreenFitsEachWidth) {
  const std::vector<std::vector<std::string>> screens = {
      {"--help"},
      {"setup", "--help"},
      {"register", "--help"},
      {"status", "--help"},
      {"update", "--help"},
      {"models", "--help"},
      {"models", "list", "--help"},
      {"models", "available", "--help"},
      {"models", "deploy", "--help"},
      {"models", "serve", "--help"},
      {"models", "stop", "--help"},
      {"models", "remove", "--help"},
      {"models", "set", "--help"},
      {"connect", "--help"},
      {"disconnect", "--help"},
      {"service", "--help"},
      {"service", "install", "--help"},
      {"service", "uninstall", "--help"},
      {"service", "start", "--help"},
      {"service", "stop", "--help"},
      {"reset", "--help"},
      {"uninstall", "--help"},
      {"help", "models"},
      {"models", "help", "set"},
  };
  for (const unsigned short columns : {30, 40, 50, 60, 80, 100}) {
    for (const auto& args : screens) {
      std::string what;
      for (const auto& a : args) what += (what.empty() ? "" : " ") + a;
      what += " at " + std::to_string(columns);
      const std::string help = help_on_terminal(args, columns);
      ASSERT_EQ(help.find("(ended with"), std::string::npos) << what << ":\n" << help;
      std::size_t lines = 0;
      for (std::size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = help.substr(at, end - at);
        ++lines;
        if (line.size() <= columns) continue;
        // A name alone, too long for any width this narrow: nothing beside it.
        const bool lone_name =
            line.rfind("  ", 0) == 0 && line[2] != ' ' && line.find("  ", 2) == std::string::npos;
        EXPECT_TRUE(columns < 40 && lone_name) << "`" << line << "` in " << what << ":\n" << help;
      }
      EXPECT_GT(lines, 3u) << what << ":\n" << help;
      // Below the column's width a description stands under its name, never beside it.
      if (columns < 60) {
        EXPECT_EQ(help.find("--help  "), std::string::npos) << what << ":\n" << help;
        EXPECT_NE(help.find("  -h,--help\n    Print this help"), std::string::npos) << what << ":\n" << help;
      }
    }
  }
}

// A refused command's words fit the terminal they are shown on as help does, folded at word ends
// (the rest of a line under its first word), with every word kept; only a word longer than the
// whole width passes it.
TEST(Process, EveryUsageErrorFitsEachWidth) {
  const std::vector<std::vector<std::string>> refused = {
      {"status", "--", "--json"},
      {"models", "set", "m", "--", "--fit-more-context"},
      {"setup", "--fleet-key", "K", "--registration-key", "R"},
      {"connect", "codx"},
      {"models", "lst"},
      {"service", "install", "--bogus-option-with-a-long-name"},
  };
  for (const auto& args : refused) {
    std::string what;
    for (const auto& a : args) what += (what.empty() ? "" : " ") + a;
    const Screen widest = on_terminal(args, 100);
    ASSERT_TRUE(WIFEXITED(widest.status) && WEXITSTATUS(widest.status) == 2) << what << ":\n" << widest.text;
    for (const unsigned short columns : {40, 60, 80}) {
      const Screen screen = on_terminal(args, columns);
      const std::string at = what + " at " + std::to_string(columns);
      EXPECT_TRUE(WIFEXITED(screen.status) && WEXITSTATUS(screen.status) == 2) << at << ":\n" << screen.text;
      EXPECT_EQ(words_of(screen.text), words_of(widest.text)) << at;
      for (std::size_t from = 0, end; (end = screen.text.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = screen.text.substr(from, end - from);
        const bool one_word = line.find(' ', line.find_first_not_of(' ')) == std::string::npos;
        EXPECT_TRUE(line.size() <= columns || one_word) << "`" << line << "` in " << at << ":\n" << screen.text;
      }
    }
  }
}

TEST(Process, AUsageErrorEndsWithTwoBeforeTheRootIsTouched) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  vurn_test::ScopedEnv env("TESSARYN_ROOT", std::nullopt);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", root.string(), "status", "--json=true"},
        {"--root", root.string(), "nope"},
        {"--root", root.string(), "run", "extra"},
        {"status", "--root"}}) {
    auto r = run_program(args, dir.path());
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(root)) << args.back();
  }
  // Help and the version print on standard output and end with 0, also touching nothing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--root", root.string(), "--help"},
                                               {"--version"},
                                               {"--root", root.string(), "help", "models"}}) {
    auto r = run_program(args, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(root));
  }
}

// A port setting that can't be taken is told once on standard error as the command starts, with
// the port used instead; the command does what it would without it (here: no agent, said on
// standard output as ever). A port of 0 is a port. The same for a theme that isn't one.
TEST(Process, APortSettingThatIsNotAPortIsToldAtTheStart) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    std::string told;
  };
  const std::string port_line = " isn't a port (0 to 65535); 8100 is used\n";
  const std::string theme_line = " isn't a theme (dark, light or system); the saved one is used\n";
  const std::vector<Case> table = {
      {"TESSARYN_SERVE_PORT", std::nullopt, ""},
      {"TESSARYN_SERVE_PORT", "abc", "TESSARYN_SERVE_PORT=abc" + port_line},
      {"TESSARYN_SERVE_PORT", "0", ""},
      {"TESSARYN_SERVE_PORT", "70000", "TESSARYN_SERVE_PORT=70000" + port_line},
      {"TESSARYN_SERVE_PORT", " 9000 ", ""},
      {"TESSARYN_SERVE_PORT", "-1", "TESSARYN_SERVE_PORT=-1" + port_line},
      {"TESSARYN_THEME", "dark", ""},
      {"TESSARYN_THEME", "system", ""},
      {"TESSARYN_THEME", "Dark", "TESSARYN_THEME=Dark" + theme_line},
      {"TESSARYN_THEME", "blue", "TESSARYN_THEME=blue" + theme_line},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("<unset>"));
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> env = {{"HOME", (dir.path() / "home").string()}};
    if (c.value) env.emplace_back(c.variable, *c.value);
    auto r = run_program({"--root", "rel", "status"}, dir.path(), env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "tessaryn not running\n");
    EXPECT_EQ(r.err, c.told + "note: start Tessaryn Vurn with `tessaryn run`\n")
        << "said once, and then the next step";
  }
}

TEST(Process, StatusWithoutAnAgentPrintsOneLineOfJson) {
  TempDir dir;
  auto r = run_program({"--root", "rel", "status", "--json"}, dir.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"running\":false}\n");
  auto text = run_program({"--root", "rel", "status"}, dir.path());
  EXPECT_EQ(text.out, "tessaryn not running\n");
  // With no agent and nothing deployed, a reset has nothing to clear and says so quietly.
  auto reset = run_program({"--root", "rel", "reset"}, dir.path());
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.err, "");
  EXPECT_EQ(reset.out, "reset: deployed state cleared, session kept; restart the agent to continue\n");
}

// A relative --root is made absolute before it is exported: the desktop start of the installed
// copy hands over to its user service through systemctl (a stand-in on PATH that notes what it
// sees), which gets the root as an absolute TESSARYN_ROOT.
TEST(Process, TheRootReachesAChildAbsolute) {
  TempDir dir;
  const fs::path root = dir.path() / "rel";
  vurn_test::put(root / "tessaryn", "#!/bin/sh\n");
  fs::create_directories(root / "state");
  vurn_test::put(dir.path() / "config" / "systemd" / "user" / "tessaryn.service", "[Unit]\n");
  const fs::path bin = dir.path() / "bin";
  vurn_test::put(bin / "systemctl", "#!/bin/sh\nprintf '%s\\n%s\\n' \"$TESSARYN_ROOT\" \"$*\" > \"" +
                                        (dir.path() / "seen").string() + "\"\n");
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  auto r = run_program({"--root", "rel"}, dir.path(),
                       {{"APPIMAGE", root.string() + "/tessaryn"},
                        {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                        {"HOME", (dir.path() / "home").string()},
                        {"PATH", path}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(vurn_test::slurp(dir.path() / "seen"), root.string() + "\n--user start tessaryn.service\n");
  EXPECT_TRUE(fs::exists(root / "state" / "open-preferences"));
  EXPECT_TRUE(fs::exists(root / "logs" / "agent.log"));
}

// A command prints its own words: its log lines (here the warning about a port override that
// isn't a port) go to the log file of its data root, never to standard output, and to standard
// error instead only when asked (--verbose, TESSARYN_LOG); a root without a log folder gets none
// made for them.
TEST(Process, ACommandsLogLinesGoToTheLogFileUnlessAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string log_filter;
    bool root_has_logs;
    bool on_stderr;
    bool in_file;
  };
  const std::vector<Case> table = {
      {"plain", {}, "", true, false, true},
      {"--verbose", {"--verbose"}, "", true, true, false},
      {"TESSARYN_LOG", {}, "warn", true, true, false},
      {"no log folder", {}, "", false, false, false},
  };
  const std::string warning = "invalid port override, using default";
  for (const auto& c : table) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "state");
    // A data folder of ours (the record of its command on PATH): only there does a command log.
    vurn_test::put(root / "state" / "command-on-path", "");
    if (c.root_has_logs) fs::create_directories(root / "logs");
    std::vector<std::string> args{"--root", root.string(), "connect", "--list"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_program(args, dir.path(),
                         {{"TESSARYN_SERVE_PORT", "nope"},
                          {"TESSARYN_LOG", c.log_filter},
                          {"HOME", (dir.path() / "home").string()},
                          {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.find(warning), std::string::npos) << c.name;
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.on_stderr) << c.name << ": " << r.err;
    EXPECT_EQ(vurn_test::slurp(root / "logs" / "agent.log").find(warning) != std::string::npos, c.in_file)
        << c.name;
    if (!c.root_has_logs) EXPECT_FALSE(fs::exists(root / "logs")) << c.name;
  }
}

TEST(Process, StatusWordsEachRecentProblemAsASentenceAndVerboseAddsItsExactText) {
  namespace health = vurn_core::telemetry::health;
  using Request = vurn_test::ScriptedAgent::Request;
  using Reply = vurn_test::ScriptedAgent::Reply;
  struct Case {
    std::string logged;  // the problem as the agent's log line has it
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"update staging failed error=\"http: error sending request for url (http://127.0.0.1:9/v1/builds): tcp "
       "connect "
       "error: Connection refused (os error 111)\"",
       "Update staging failed: can't reach the network. Check this computer's connection."},
      {"settings not saved path=/data/state/model-settings.json error=\"io: No space left on device (os error "
       "28)\"",
       "Settings not saved: the disk is full. Free some space, then try again."},
      {"model names not fetched error=\"control api: operation timed out\"",
       "Model names not fetched: can't reach Brennix. Check this computer's connection."},
      {"another program holds this model's port; starting the model engine again on free ports model=chat",
       "Another program holds this model's port; starting the model engine again on free ports."},
      {"json: expected value at line 1 column 1", "Vurn noted a problem."},
      {"heartbeat failed error=\"control api: Brennix didn't answer\"",
       "Heartbeat failed: Brennix didn't accept a request. Vurn tries again."},
  };
  TempDir dir;
  vurn_core::status::StatusSnapshot s;
  s.version = "2.5.3";
  s.edition = "headless";
  s.phase = vurn_core::status::Phase::Idle;
  s.health.verdict = health::Verdict::Warnings;
  const auto now = vurn_core::runtime::unix_seconds(vurn_core::runtime::Clock::system().wall_now());
  for (const auto& c : cases)
    s.health.recent.push_back(health::Problem{now, health::Severity::Warning, c.logged, 1});
  vurn_test::ScriptedAgent agent(dir.path() / "rel");
  agent.on(Request{Request::Status{}}, vurn_test::ScriptedAgent::answer(Reply{s}));

  const auto plain = run_program({"--root", "rel", "status"}, dir.path());
  ASSERT_EQ(plain.code, 0) << plain.err;
  const auto verbose = run_program({"--root", "rel", "--verbose", "status"}, dir.path());
  ASSERT_EQ(verbose.code, 0) << verbose.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_NE(plain.out.find("  warning  " + c.sentence + "\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find(c.logged), std::string::npos) << "the exact text is shown without --verbose";
    EXPECT_NE(
        verbose.out.find("  warning  " + c.sentence + "\n" + std::string(21, ' ') + "details: " + c.logged + "\n"),
        std::string::npos)
        << verbose.out;
  }
  for (const char* raw : {"os error", "error=\"", "model=chat"})
    EXPECT_EQ(plain.out.find(raw), std::string::npos) << raw;
}

}  // namespace
