/*
 * Drives Unix socket listeners, streams and signal delivery on a real Runtime. Most socket tests
 * run a server and a client as coroutines on the runtime, or take a ready pair from the connected
 * helper, while the test thread waits with block_on. Each socket lives in its own temporary
 * folder, so tests do not meet on a path. The error cases check the exact error code, since
 * callers can tell the failures apart by it.
 */
#include "core/runtime/runtime.hpp"
#include "core/runtime/signal.hpp"
#include "core/runtime/time.hpp"
#include "core/runtime/unix_socket.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

#include <signal.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

namespace rt = vurn_core::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vurn_test::TempDir;

namespace {

// The listener is kept with the pair because closing it removes the socket's file.
struct Connected {
  rt::UnixListener listener;
  rt::UnixStream server;  // the accepted end
  rt::UnixStream client;
};

// A listener at `path` with one client connected and accepted; none when any step fails.
std::optional<Connected> connected(rt::Runtime& r, const fs::path& path) {
  auto listener = rt::UnixListener::bind(r.executor(), path);
  if (!listener) return std::nullopt;
  // The accept is started as a task first, so it can proceed while this thread blocks in the
  // connect.
  auto accepting = rt::spawn(r, listener->accept());
  auto client = rt::block_on(r, rt::UnixStream::connect(r.executor(), path));
  if (!client) return std::nullopt;
  auto server = rt::block_on(r, accepting.join());
  // Two layers can fail: the outer one says whether the task finished normally, the inner one
  // whether the accept worked.
  if (!server || !*server) return std::nullopt;
  return Connected{std::move(*listener), std::move(**server), std::move(*client)};
}

}  // namespace

TEST(UnixSocket, ModeCredentialsAndLines) {
  rt::Runtime r;
  TempDir dir;
  const auto path = dir.path() / "control.sock";
  auto listener = rt::UnixListener::bind(r.executor(), path, 0600);
  ASSERT_TRUE(listener) << listener.error().detail();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Records each read as text, a line in square brackets and an error in angle brackets, so one
  // string comparison covers all three reads. Both ends are in this process, so the peer's ids
  // must be our own.
  auto server = [&]() -> rt::Task<std::string> {
    auto conn = co_await listener->accept();
    if (!conn) co_return "accept failed";
    auto cred = conn->peer_cred();
    if (!cred || cred->pid != ::getpid() || cred->uid != ::getuid()) co_return "wrong peer";
    std::string got;
    for (int i = 0; i < 3; ++i) {
      auto line = co_await conn->read_line(64);
      got += line ? "[" + *line + "]" : "<" + line.error().detail() + ">";
    }
    (void)co_await conn->write_all("ok\n");
    co_return got;
  };
  auto s = rt::spawn(r, server());
  auto client = [&]() -> rt::Task<std::string> {
    auto c = co_await rt::UnixStream::connect(r.executor(), path);
    if (!c) co_return "connect failed";
    (void)co_await c->write_all("{\"a\":");
    (void)co_await c->write_all("1}\nsecond\nlast");  // split and joined lines
    // Ends only the sending side: "last" has no newline and is completed by this, while the reply
    // can still be read.
    c->shutdown_send();
    auto reply = co_await c->read_line(16);
    co_return reply ? *reply : "no reply";
  };
  EXPECT_EQ(rt::block_on(r, client()), "ok");
  // The last line ended by the close still counts.
  EXPECT_EQ(rt::block_on(r, s.join()).value(), "[{\"a\":1}][second][last]");
}

TEST(UnixSocket, ReadingPastTheEndAnswersAtOnce) {
  rt::Runtime r;
  TempDir dir;
  const auto path = dir.path() / "s";
  auto pair = connected(r, path);
  ASSERT_TRUE(pair);
  auto& client = pair->client;
  auto& conn = pair->server;
  // The client ends its sending side but stays connected, so no later readiness change comes.
  ASSERT_TRUE(rt::block_on(r, client.write_all("last")));
  client.shutdown_send();
  auto line = rt::block_on(r, conn.read_line(64));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "last");
  // Asked twice, because the end of the stream must be remembered and not used up by the first
  // read that meets it.
  for (int i = 0; i < 2; ++i) {
    // A guard only: the answer comes at once, the limit just turns a hang into a failure.
    auto more = rt::block_on(r, rt::timeout(rt::Clock::system(), 5s, conn.read_line(64)));
    ASSERT_TRUE(more.has_value()) << "still waiting after the end of the stream";
    // The outer value says the time limit was not hit; the inner one holds the read's own error.
    ASSERT_FALSE(*more);
    EXPECT_EQ(more->error().io_code(), std::errc::connection_aborted);
  }
}

TEST(UnixSocket, OverlongLineIsRefused) {
  rt::Runtime r;
  TempDir dir;
  const auto path = dir.path() / "s";
  auto listener = rt::UnixListener::bind(r.executor(), path);
  ASSERT_TRUE(listener);
  auto server = [&]() -> rt::Task<std::error_code> {
    auto conn = co_await listener->accept();
    // The line has 100 characters against a limit of 10, so the read must fail with message_size.
    auto line = co_await conn->read_line(10);
    co_return line ? std::error_code() : line.error().io_code();
  };
  auto s = rt::spawn(r, server());
  auto client = [&]() -> rt::Task<void> {
    auto c = co_await rt::UnixStream::connect(r.executor(), path);
    (void)co_await c->write_all(std::string(100, 'x') + "\n");
    auto end = co_await c->read_line(10);  // wait for the server to finish
    (void)end;
  };
  rt::spawn_detached(r, client());
  EXPECT_EQ(rt::block_on(r, s.join()).value(), std::errc::message_size);
}

TEST(UnixSocket, StaleFileReplacedLiveListenerAndOtherFilesRefused) {
  rt::Runtime r;
  TempDir dir;
  const auto path = dir.path() / "s";
  {
    auto first = rt::UnixListener::bind(r.executor(), path);
    ASSERT_TRUE(first);
    // The path is taken by a listener that still answers, so this bind must fail and leave the
    // file alone, unlike the leftover file below.
    auto second = rt::UnixListener::bind(r.executor(), path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().io_code(), std::errc::address_in_use);
    EXPECT_TRUE(fs::exists(path));  // the live one's file is untouched
  }
  EXPECT_FALSE(fs::exists(path));  // a closed listener removes its file
  {
    // A leftover socket file with nobody behind it (a crashed run).
    auto l = rt::UnixListener::bind(r.executor(), path);
    ASSERT_TRUE(l);
    ::link(path.c_str(), (dir.path() / "keep").c_str());
  }
  // The hard link kept the socket file alive when the closing listener removed its path. Moving it
  // back gives a socket file that no listener serves.
  fs::rename(dir.path() / "keep", path);
  EXPECT_TRUE(rt::UnixListener::bind(r.executor(), path).has_value());
  const auto plain = dir.path() / "plain";
  std::ofstream(plain) << "data";
  // A regular file is never treated as a leftover: the bind fails with file_exists and the data
  // stays.
  auto refused = rt::UnixListener::bind(r.executor(), plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io_code(), std::errc::file_exists);
  EXPECT_TRUE(fs::exists(plain));
}

TEST(UnixSocket, APathThatHasAppearedTakesConnections) {
  // A client that starts when the agent does waits for the socket's file, then connects: it must
  // never find a socket that is bound but not yet listening. A watcher connects the moment the
  // file appears, over many binds.
  TempDir dir;
  const auto path = dir.path() / "s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  rt::Runtime r;
  // A plain int is enough: the watcher writes it, and each round joins the watcher before the next
  // one starts or the total is read.
  int refused = 0;
  // The gap between bind and listen would be very short, so one round would rarely hit it.
  for (int round = 0; round < 1000; ++round) {
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
      // Spins without sleeping, to connect as close as possible to the moment the file appears.
      while (!stop.load() && ::access(path.c_str(), F_OK) != 0) {
      }
      // A watcher that got going too late sees the stop flag and leaves without connecting; the
      // many rounds make up for those.
      if (stop.load()) return;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED) ++refused;
      ::close(fd);
    });
    {
      auto l = rt::UnixListener::bind(r.executor(), path);
      ASSERT_TRUE(l) << l.error().detail();
      while (::access(path.c_str(), F_OK) != 0) {
      }
      stop = true;
      // Joined while the listener is still open, so a refused connection cannot come from its
      // closing.
      watcher.join();
    }
    ASSERT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is left beside the socket";
}

TEST(UnixSocket, TimedOutReadLeavesTheStreamUsable) {
  rt::Runtime r;
  rt::ManualClock clock;
  TempDir dir;
  const auto path = dir.path() / "s";
  auto pair = connected(r, path);
  ASSERT_TRUE(pair);
  auto& client = pair->client;
  auto& conn = pair->server;
  auto first = [&]() -> rt::Task<bool> {
    auto line = co_await rt::timeout(clock, 3s, conn.read_line(64));
    co_return line.has_value();
  };
  auto h = rt::spawn(r, first());
  // The clock may move only once the read's time limit is set on it; otherwise the 3s could pass
  // unseen and the task would wait on.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3s);
  EXPECT_FALSE(rt::block_on(r, h.join()).value());
  // The abandoned read must not swallow these bytes or leave the stream broken.
  ASSERT_TRUE(rt::block_on(r, client.write_all("later\n")));
  auto line = rt::block_on(r, conn.read_line(64));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "later");
}

TEST(SignalStream, DeliversEachSignalToTheStream) {
  rt::Runtime r;
  // Must exist before the signals are raised, as the default action of SIGHUP and SIGTERM would
  // end the test process.
  rt::SignalStream signals(r.executor(), {SIGHUP, SIGINT, SIGTERM});
  auto body = [&]() -> rt::Task<std::vector<int>> {
    co_await rt::yield_now();
    ::raise(SIGHUP);
    int a = co_await signals.recv();
    ::raise(SIGTERM);
    // SIGTERM was raised before this arm existed, so the stream has to keep it until the select
    // asks.
    rt::SignalArm arm(signals);
    co_await rt::select(arm);
    co_return std::vector<int>{a, *arm.value};
  };
  EXPECT_EQ(rt::block_on(r, body()), (std::vector<int>{SIGHUP, SIGTERM}));
}
