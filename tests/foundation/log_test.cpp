#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/foundation/log.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/raw_terminal.hpp"
#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace vlog = vurn_core::log;
using vurn_core::CoreError;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vurn-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    file_ = dir_ / "logs" / "agent.log";
    ASSERT_TRUE(vlog::use_file(file_).has_value());
    vlog::set_level(vlog::Level::Info);
  }
  void TearDown() override {
    vlog::set_mask({});
    vlog::set_level(vlog::Level::Info);
    vlog::use_console(vlog::ConsoleStream::Stderr);
    fs::remove_all(dir_);
  }
  std::vector<std::string> lines() {
    vlog::flush();
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A line without its timestamp ("2026-01-02T03:04:05.123456Z ").
  static std::string untimed(const std::string& line) {
    EXPECT_GE(line.size(), 28u);
    if (line.size() < 28) return line;
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd') {
        EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
      } else {
        EXPECT_EQ(line[i], shape[i]) << line;
      }
    }
    return line.substr(28);
  }
  fs::path dir_, file_;
};

}  // namespace

TEST_F(LogTest, LineFormatWithFields) {
  std::uint8_t small = 7;
  std::int64_t neg = -3;
  fs::path p = "/data/tessaryn";
  auto err = CoreError::other("port 8150 is already in use");
  LOG_INFO("vurn_core::daemon", "tessaryn daemon starting", {"version", "2.5.3"}, {"small", small},
           {"neg", neg}, {"big", std::uint64_t{18446744073709551615ull}}, {"ok", true},
           {"ratio", 0.5}, {"root", p}, {"error", err}, {"empty", ""},
           {"quoted", std::string("say \"hi\"\nnext")});
  LOG_WARN("vurn_core::routing::policy", "routing policy rejected; keeping the last good policy");
  // A message carrying a line break stays one line.
  LOG_ERROR("vurn_core::t", std::string("forged\n2026-01-01T00:00:00.000000Z  INFO x: y"));
  auto ls = lines();
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(untimed(ls[2]), "ERROR vurn_core::t: forged\\n2026-01-01T00:00:00.000000Z  INFO x: y");
  EXPECT_EQ(untimed(ls[0]),
            " INFO vurn_core::daemon: tessaryn daemon starting version=2.5.3 small=7 neg=-3 "
            "big=18446744073709551615 ok=true ratio=0.5 root=/data/tessaryn "
            "error=\"port 8150 is already in use\" empty=\"\" quoted=\"say \\\"hi\\\"\\nnext\"");
  EXPECT_EQ(untimed(ls[1]),
            " WARN vurn_core::routing::policy: routing policy rejected; keeping the last good policy");
}

// A value is quoted when it holds a blank, a control character, DEL, '"' or '=' (or is empty),
// and within quotes control characters, DEL, '"' and '\' are escaped; a message is never quoted
// and keeps its tabs, quotes and backslashes. Every byte class at every place of texts of 1 to
// 20 bytes, alone and followed by a second one, comes out the same through the sink's own path
// and through the one a capture takes.
TEST_F(LogTest, ValuesAndMessagesAreQuotedAndEscapedWhereverTheByteFalls) {
  struct Special {
    char byte;
    const char* in_value;    // within quotes
    const char* in_message;  // or nullptr: the message keeps the byte
    bool quotes;             // puts the value in quotes
  };
  const Special specials[] = {
      {' ', " ", nullptr, true},          {'"', "\\\"", nullptr, true},   {'=', "=", nullptr, true},
      {'\\', "\\\\", nullptr, false},     {'\n', "\\n", "\\n", true},     {'\r', "\\r", "\\r", true},
      {'\t', "\\t", nullptr, true},       {'\x01', "\\x01", "\\x01", true}, {'\x1f', "\\x1f", "\\x1f", true},
      {'\x7f', "\\x7f", "\\x7f", true},   {'\xc3', "\xc3", nullptr, false},
  };
  struct Want {
    std::string line;
    std::string what;
  };
  std::vector<Want> wants;
  auto put = [&](const std::string& text, std::vector<std::pair<std::size_t, const Special*>> at) {
    std::string value_text, message_text;
    bool quotes = false;
    std::size_t from = 0;
    for (const auto& [i, sp] : at) {
      value_text += text.substr(from, i - from);
      message_text += text.substr(from, i - from);
      value_text += sp->in_value;
      message_text += sp->in_message ? sp->in_message : std::string(1, sp->byte);
      quotes = quotes || sp->quotes;
      from = i + 1;
    }
    value_text += text.substr(from);
    message_text += text.substr(from);
    std::string value_line = " INFO vurn_core::t: v v=";
    value_line += quotes ? "\"" + value_text + "\"" : text;  // unquoted, every byte stays
    LOG_INFO("vurn_core::t", "v", {"v", text});
    wants.push_back({value_line, text});
    LOG_INFO("vurn_core::t", text);
    wants.push_back({" INFO vurn_core::t: " + message_text, text});
  };
  auto sweep = [&] {
    for (std::size_t n = 1; n <= 20; ++n) {
      const std::string plain = std::string("abcdefghijklmnopqrst").substr(0, n);
      put(plain, {});
      for (const auto& sp : specials) {
        for (std::size_t i = 0; i < n; ++i) {
          std::string one = plain;
          one[i] = sp.byte;
          put(one, {{i, &sp}});
          for (std::size_t j = i + 1; j < n; ++j) {
            std::string two = one;
            two[j] = '\n';
            put(two, {{i, &sp}, {j, &specials[4]}});
          }
        }
      }
    }
  };
  sweep();
  {
    vlog::Capture capture;
    sweep();
  }
  LOG_INFO("vurn_core::t", "v", {"v", ""});
  wants.push_back({" INFO vurn_core::t: v v=\"\"", ""});
  // Longer than any line before, on a thread with a line buffer of its own already.
  const std::string long_text(20000, 'x');
  LOG_INFO("vurn_core::t", "long", {"v", long_text + " end"});
  wants.push_back({" INFO vurn_core::t: long v=\"" + long_text + " end\"", "long"});
  LOG_INFO("vurn_core::t", "after", {"n", std::int64_t{-9223372036854775807 - 1}});
  wants.push_back({" INFO vurn_core::t: after n=-9223372036854775808", "after"});

  const auto ls = lines();
  ASSERT_EQ(ls.size(), wants.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < ls.size() && wrong < 5; ++i) {
    if (untimed(ls[i]) == wants[i].line) continue;
    ++wrong;
    ADD_FAILURE() << "for " << testing::PrintToString(wants[i].what) << "\n got: " << untimed(ls[i])
                  << "\nwant: " << wants[i].line;
  }
}

TEST_F(LogTest, LevelsAndDirectives) {
  struct Case {
    const char* filter;
    const char* target;
    vlog::Level level;
    bool written;
  };
  const Case cases[] = {
      {"info", "a", vlog::Level::Debug, false},
      {"info", "a", vlog::Level::Info, true},
      {"warn", "a", vlog::Level::Info, false},
      {"warn", "a", vlog::Level::Error, true},
      {"DEBUG", "a", vlog::Level::Debug, true},
      {"off", "a", vlog::Level::Error, false},
      {"vurn_core::serve=debug", "vurn_core::serve::forward", vlog::Level::Debug, true},
      {"vurn_core::serve=debug", "vurn_core::server", vlog::Level::Debug, false},
      {"vurn_core::serve=debug", "vurn_core::server", vlog::Level::Info, true},
      {"debug,vurn_core::routing=off", "vurn_core::routing::policy", vlog::Level::Error, false},
      {"debug,vurn_core::routing=off,vurn_core::routing::policy=warn", "vurn_core::routing::policy",
       vlog::Level::Warn, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.target);
    ASSERT_TRUE(vlog::set_filter(c.filter));
    std::size_t before = lines().size();
    VURN_LOG_AT(c.level, c.target, "probe");
    EXPECT_EQ(lines().size() - before, c.written ? 1u : 0u);
  }
  for (const char* bad : {"", "loud", "a=", "=info", "info,a=verbose"}) {
    EXPECT_FALSE(vlog::set_filter(bad)) << bad;
  }
}

TEST_F(LogTest, DisabledLevelDoesNotRenderFields) {
  int renders = 0;
  auto costly = [&] {
    ++renders;
    return std::string("x");
  };
  LOG_DEBUG("t", "off", {"v", costly()});
  EXPECT_EQ(renders, 0);
  LOG_INFO("t", "on", {"v", costly()});
  EXPECT_EQ(renders, 1);
}

TEST_F(LogTest, MaskSeesEveryLine) {
  vlog::set_mask([](std::string_view line) {
    std::string s(line);
    for (auto pos = s.find("sk-"); pos != std::string::npos; pos = s.find("sk-", pos + 3))
      s.replace(pos + 3, 4, "****");
    return s;
  });
  LOG_WARN("vurn_core::cloud_keys", "key refused sk-abcd", {"key", "sk-efgh"});
  auto ls = lines();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(untimed(ls[0]), " WARN vurn_core::cloud_keys: key refused sk-**** key=sk-****");
  // Observers see the masked line.
  std::vector<std::string> seen;
  vlog::set_observer([&](const vlog::Record& r) { seen.push_back(r.line); });
  LOG_ERROR("t", "sk-zzzz");
  LOG_DEBUG("t", "filtered out: not observed");
  vlog::set_observer({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "ERROR t: sk-****");
}

// An observer that wants only some targets sees only their records; every line still reaches the
// file, the same with or without an observer.
TEST_F(LogTest, ObserverSeesTheRecordsItWants) {
  std::vector<std::string> seen;
  vlog::set_observer([&](const vlog::Record& r) { seen.push_back(r.target + " " + r.line); },
                     [](std::string_view target, vlog::Level level) noexcept {
                       return target != "vurn_core::requests" && level != vlog::Level::Debug;
                     });
  LOG_INFO("vurn_core::requests", "received", {"path", "/v1/chat/completions"}, {"bytes", 99u});
  LOG_INFO("vurn_core::daemon", "daemon started", {"port", 8150});
  LOG_WARN("vurn_core::requests", "reply cut off", {"why", "a \"quoted\" reason"});
  vlog::set_observer({});
  LOG_INFO("vurn_core::daemon", "not observed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "vurn_core::daemon  INFO vurn_core::daemon: daemon started port=8150");
  auto ls = lines();
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(untimed(ls[0]), " INFO vurn_core::requests: received path=/v1/chat/completions bytes=99");
  EXPECT_EQ(untimed(ls[1]), " INFO vurn_core::daemon: daemon started port=8150");
  EXPECT_EQ(untimed(ls[2]), " WARN vurn_core::requests: reply cut off why=\"a \\\"quoted\\\" reason\"");
  EXPECT_EQ(untimed(ls[3]), " INFO vurn_core::daemon: not observed");
}

TEST_F(LogTest, CaptureRecordsFromThreadsWhateverTheLevel) {
  vlog::set_level(vlog::Level::Error);
  vlog::Capture cap;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i] {
      for (int j = 0; j < 50; ++j) LOG_DEBUG("vurn_core::t", "tick", {"thread", i}, {"n", j});
    });
  for (auto& t : ts) t.join();
  LOG_WARN("vurn_core::t", "value rejected", {"value", "abc"});
  EXPECT_EQ(cap.count(vlog::Level::Debug, "tick"), 200u);
  auto warns = cap.at(vlog::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  ASSERT_NE(warns[0].field("value"), nullptr);
  EXPECT_EQ(*warns[0].field("value"), "abc");
  EXPECT_EQ(warns[0].target, "vurn_core::t");
  EXPECT_EQ(warns[0].field("missing"), nullptr);
  // Only the warning passed the filter to the file.
  EXPECT_EQ(lines().size(), 0u);
  LOG_ERROR("vurn_core::t", "boom");
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(LogTest, MissingLogFolderAndNewLogFileAreOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, FileThatCannotBeOpenedKeepsThePreviousSink) {
  fs::create_directories(dir_ / "ro");
  auto r = vlog::use_file(dir_ / "ro");  // a folder, not a file
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vurn_core::ErrorKind::Io);
  LOG_INFO("t", "still here");
  EXPECT_EQ(lines().size(), 1u);
}

// Lines gather in memory and go to the file together; a warning takes them, and itself, at once.
TEST_F(LogTest, LinesGatherUntilAWarningOrAFlush) {
  auto file_text = [&] {
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  LOG_INFO("vurn_core::t", "gathered");
  EXPECT_EQ(file_text(), "");  // not yet written
  LOG_WARN("vurn_core::t", "at once");
  const std::string text = file_text();
  EXPECT_NE(text.find("INFO vurn_core::t: gathered\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WARN vurn_core::t: at once\n"), std::string::npos) << text;
  EXPECT_LT(text.find("gathered"), text.find("at once"));
  LOG_INFO("vurn_core::t", "then flushed");
  vlog::flush();
  EXPECT_NE(file_text().find("INFO vurn_core::t: then flushed\n"), std::string::npos);
}

// A development run's terminal: each line the file takes is on standard error as it is logged,
// as it reads in the file, until the sink goes back to the console.
TEST_F(LogTest, TheFileSinksLinesCanAlsoGoToStandardErrorAsTheyAreLogged) {
  const fs::path seen = dir_ / "stderr.txt";
  const int saved = ::dup(STDERR_FILENO);
  const int to = ::open(seen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(to, 0);
  ::dup2(to, STDERR_FILENO);
  ::close(to);
  vlog::mirror_file_to_stderr();
  LOG_INFO("vurn_core::t", "on both", {"n", 1});
  const std::string shown = vurn_test::slurp(seen);  // before the file has it: at once
  vlog::use_console(vlog::ConsoleStream::Stderr);
  ASSERT_TRUE(vlog::use_file(file_).has_value());
  LOG_INFO("vurn_core::t", "in the file only");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  const auto in_file = lines();
  ASSERT_EQ(in_file.size(), 2u);
  EXPECT_EQ(untimed(in_file[0]), " INFO vurn_core::t: on both n=1");
  EXPECT_EQ(shown, in_file[0] + "\n");
  EXPECT_EQ(vurn_test::slurp(seen), shown);
}

// Threads that log in turn, and then end, leave their lines in the file in the order they were
// logged, and a warning from yet another thread brings every one of them to the file at once,
// before itself.
TEST_F(LogTest, LinesOfManyThreadsAreInTheOrderTheyWereLogged) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // the number of the next line; thread k logs those with turn % kThreads == k
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = k; i < kLines; i += kThreads) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return turn == i; });
        LOG_INFO("vurn_core::t", "relay", {"n", i});
        ++turn;
        cv.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::thread([] { LOG_WARN("vurn_core::t", "at once"); }).join();

  std::ifstream in(file_);  // read without a flush: the warning wrote the lines out
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(untimed(l));
  std::vector<std::string> want;
  want.reserve(kLines + 1);
  for (int i = 0; i < kLines; ++i) want.push_back(" INFO vurn_core::t: relay n=" + std::to_string(i));
  want.push_back(" WARN vurn_core::t: at once");
  EXPECT_EQ(got, want);
}

// Many threads logging at once, past the amount that makes a thread write out: every line is in
// the file once and whole, and each thread's lines are in its own order.
TEST_F(LogTest, LinesLoggedAtOnceByManyThreadsAreEachThereOnceAndWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([k] {
      for (int i = 0; i < kLines; ++i) LOG_INFO("vurn_core::t", "busy", {"thread", k}, {"n", i});
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> next(kThreads, 0);
  std::size_t count = 0;
  for (const auto& line : lines()) {
    const std::string body = untimed(line);
    int k = -1, n = -1;
    ASSERT_EQ(std::sscanf(body.c_str(), " INFO vurn_core::t: busy thread=%d n=%d", &k, &n), 2) << line;
    ASSERT_TRUE(k >= 0 && k < kThreads) << line;
    ASSERT_EQ(n, next[k]) << line;
    ++next[k];
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

// A thread that logged keeps what it saw of the set-up only until the set-up changes: the lines it
// gathered in the sink that went are in that sink's file at once, and its next line goes to the
// new sink.
TEST_F(LogTest, ALineGatheredBeforeTheSinkChangesIsInTheOldFile) {
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: the worker logged; 2: the sink changed; 3: the worker logged again
  std::thread worker([&] {
    LOG_INFO("vurn_core::t", "before the change");
    {
      std::lock_guard lk(mu);
      step = 1;
    }
    cv.notify_all();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return step == 2; });
    LOG_INFO("vurn_core::t", "after the change");
    step = 3;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return step == 1; });
  }
  const fs::path second = dir_ / "logs" / "second.log";
  ASSERT_TRUE(vlog::use_file(second).has_value());
  auto text_of = [](const fs::path& f) {
    std::ifstream in(f);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  EXPECT_NE(text_of(file_).find("INFO vurn_core::t: before the change\n"), std::string::npos);
  {
    std::lock_guard lk(mu);
    step = 2;
  }
  cv.notify_all();
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return step == 3; });
  }
  worker.join();
  vlog::flush();
  EXPECT_EQ(text_of(file_).find("after the change"), std::string::npos);
  EXPECT_NE(text_of(second).find("INFO vurn_core::t: after the change\n"), std::string::npos);
}

// Each line's stamp is the time it was logged at, to the microsecond, also once the second has
// changed since the thread's last line.
TEST_F(LogTest, EachLineIsStampedWithItsOwnTime) {
  using namespace std::chrono;
  auto stamp_of = [](const std::string& line) {
    std::tm tm{};
    EXPECT_NE(::strptime(line.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
    const auto secs = sys_seconds(seconds(::timegm(&tm)));
    return time_point_cast<microseconds>(secs) + microseconds(std::stol(line.substr(20, 6)));
  };
  std::vector<std::pair<sys_time<microseconds>, sys_time<microseconds>>> bounds;
  for (int i = 0; i < 3; ++i) {
    const auto second = floor<seconds>(system_clock::now());
    const auto before = floor<microseconds>(system_clock::now());
    LOG_INFO("vurn_core::t", "stamped", {"n", i});
    const auto after = floor<microseconds>(system_clock::now());
    bounds.emplace_back(before, after);
    // The next line comes in the next second.
    if (i < 2) ASSERT_TRUE(vurn_test::eventually([&] { return floor<seconds>(system_clock::now()) != second; }));
  }
  auto ls = lines();
  ASSERT_EQ(ls.size(), 3u);
  for (std::size_t i = 0; i < ls.size(); ++i) {
    const auto at = stamp_of(ls[i]);
    EXPECT_GE(at, bounds[i].first) << ls[i];
    EXPECT_LE(at, bounds[i].second) << ls[i];
  }
}

// What a process that dies leaves in its log file: a warning logged just before a kill -9 is
// there with the lines before it, and so are the lines logged before a fatal signal; lines
// logged with no warning after them reach the file while the process lives on.
class LogOfADyingProcess : public LogTest {
 protected:
  // Starts the writer program on the test's file; gives its process id once it has logged.
  pid_t start_writer(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    args.insert(args.begin(), {vurn_test::built::log_writer(), file_.string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string said;
    char buf[64];
    pollfd p{out[0], POLLIN, 0};
    while (said.find("logged\n") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    EXPECT_EQ(said, "logged\n");
    return pid;
  }
  // Waits for the process to end; gives the signal that ended it (0 for an exit).
  static int wait_end(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  std::string file_text() const {
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

TEST_F(LogOfADyingProcess, AWarningJustBeforeAKillIsInTheFile) {
  const pid_t pid = start_writer({"wait", "info", "before", "warn", "last words"});
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_end(pid), SIGKILL);
  const std::string text = file_text();
  EXPECT_NE(text.find("INFO vurn_test::log_writer: before\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WARN vurn_test::log_writer: last words\n"), std::string::npos) << text;
}

TEST_F(LogOfADyingProcess, LinesBeforeAFatalSignalAreInTheFile) {
  const pid_t pid = start_writer({"abort", "info", "before the end"});
  EXPECT_EQ(wait_end(pid), SIGABRT);
  EXPECT_NE(file_text().find("INFO vurn_test::log_writer: before the end\n"), std::string::npos) << file_text();
}

TEST_F(LogOfADyingProcess, InfoLinesReachTheFileWhileTheProcessLives) {
  const pid_t pid = start_writer({"wait", "info", "quietly"});
  const bool written = vurn_test::eventually(
      [&] { return file_text().find("INFO vurn_test::log_writer: quietly\n") != std::string::npos; });
  ::kill(pid, SIGKILL);
  wait_end(pid);
  EXPECT_TRUE(written);
}

TEST(LogLevels, ParseLevel) {
  EXPECT_EQ(vlog::parse_level("Warning"), vlog::Level::Warn);
  EXPECT_EQ(vlog::parse_level("trace"), vlog::Level::Debug);
  EXPECT_EQ(vlog::parse_level(" error "), vlog::Level::Error);
  EXPECT_FALSE(vlog::parse_level("verbose"));
  EXPECT_EQ(vlog::level_name(vlog::Level::Warn), "WARN");
}

namespace {

// What a console sink on a terminal writes for one warning, with NO_COLOR as given.
std::string console_bytes(std::optional<std::string> no_color) {
  auto terminal = vurn_test::open_raw_terminal();
  if (!terminal) return "<no pty>";
  int saved = ::dup(STDERR_FILENO);
  ::dup2(terminal->slave, STDERR_FILENO);
  {
    vurn_test::ScopedEnv env("NO_COLOR", no_color);
    vlog::use_console(vlog::ConsoleStream::Stderr);
  }
  LOG_WARN("vurn_core::t", "careful", {"n", 1});
  vlog::flush();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  vlog::use_console(vlog::ConsoleStream::Stderr);  // re-evaluated for the real stderr
  return vurn_test::terminal_output(*terminal);
}

}  // namespace

TEST(LogConsole, ColoursOnATerminalUnlessNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    std::string want;
  };
  const std::string coloured = "\x1b[33m WARN\x1b[0m vurn_core::t: careful n=1\n";
  const std::string plain = " WARN vurn_core::t: careful n=1\n";
  const Case cases[] = {
      {std::nullopt, coloured},
      {"", coloured},  // set but empty keeps colours
      {"1", plain},
  };
  for (const auto& c : cases) {
    std::string got = console_bytes(c.no_color);
    // The terminal may turn "\n" into "\r\n".
    if (auto pos = got.find("\r\n"); pos != std::string::npos) got.erase(pos, 1);
    EXPECT_EQ(got, c.want) << c.no_color.value_or("<unset>");
  }
}
