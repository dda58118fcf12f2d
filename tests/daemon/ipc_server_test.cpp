#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/daemon/guard.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/daemon/status/publish.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "core/status/json.hpp"
#include "tests/daemon/control_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_core;
using namespace vurn_core::daemon;
using namespace vurn_core::daemon::ipc;
using vurn_core::status::ModelView;
using vurn_core::status::StatusSnapshot;
using vurn_test::eventually;

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// A plain listening socket at `path` standing in for the agent; -1 when it cannot be made.
int raw_listener(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address_of(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking client speaking raw bytes, for the framing cases.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(path);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  void send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void end() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server ends the stream.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // One line (with its line feed).
  std::string read_line() {
    std::string out;
    char c;
    while (::read(fd_, &c, 1) == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

ModelView view(std::string id, bool installed, bool serving, std::optional<std::uint64_t> size = 100) {
  ModelView v;
  v.pipeline_id = std::move(id);
  v.model_name = "m.gguf";
  v.installed = installed;
  v.serving = serving;
  v.size_bytes = size;
  return v;
}

class ControlSocket : public ::testing::Test {
 public:
  Result<Reply, CoreError> call_public(Request r) { return call(std::move(r)); }

 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_data_layout(dir.path()));
    auto ch = new_daemon_channels(dir.path(), true);
    status_tx = std::move(ch.context.status_tx);
    request_rx = std::move(ch.context.request_rx);
    status_rx = ch.status_rx;
    request_tx = ch.context.request_tx;
    server = vurn_test::serve_control_socket(rt, dir.path(), status_rx, request_tx, clock);
    socket = control_socket_path(dir.path());
    // Ready when a connection is taken.
    ASSERT_TRUE(eventually([&] { return RawClient(socket).ok(); }));
  }
  void TearDown() override { server.abort(); }

  void publish(std::vector<ModelView> models) {
    StatusSnapshot s = status_tx.borrow();
    s.models = std::move(models);
    status_tx.send(std::move(s));
  }

  Result<Reply, CoreError> call(Request r) { return runtime::block_on(rt, call_control_socket(dir.path(), std::move(r))); }

  vurn_test::TempDir dir;
  runtime::Runtime rt;
  runtime::ManualClock clock;
  StatusSender status_tx;
  StatusReceiver status_rx;
  RequestSender request_tx;
  RequestReceiver request_rx;
  runtime::JoinHandle<void> server;
  std::filesystem::path socket;
};

TEST_F(ControlSocket, SocketIsOwnerOnly) {
  struct stat st{};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ControlSocket, FramingCases) {
  struct Case {
    std::string send;
    std::string want;  // everything the server writes before ending the stream
  };
  const std::string eof_err = "{\"Err\":\"EOF while parsing a value at line 1 column 0\"}\n";
  // The loop takes nothing, so only requests answered without the agent are used.
  const std::vector<Case> cases = {
      {"\"Status\"\n\n", "{\"Status\":" + vurn_core::json::write_compact(status_tx.borrow()) + "}\n" + eof_err},
      {"\n\r\n", eof_err + eof_err},
      {"\"status\"",
       "{\"Err\":\"unknown variant `status`, expected one of `Status`, `UpdateNow`, `UpdateApply`, "
       "`Reload`, `Shutdown`, `SetServing`, `RemoveModel`, `SetModelSettings`, `ConnectChanged`, "
       "`LoadModel`, `ShowWindow`, `AppChanges`, `HoldClaudeGateway`, `EndClaudeGatewayHold` at line 1 column "
       "8\"}\n"},
      {"\xff\xfe\n\"Status\"\n", ""},
      {"", ""},
      {std::string(kMaxRequestLine + 10, ' '), ""},
  };
  for (const auto& c : cases) {
    RawClient client(socket);
    ASSERT_TRUE(client.ok());
    client.send(c.send);
    client.end();
    EXPECT_EQ(client.read_all(), c.want) << c.send.substr(0, 40);
  }
}

TEST_F(ControlSocket, RequestsReachTheLoopAndConcurrentClientsAreServed) {
  // Eight clients at once; each asks for the status and then to show the window.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      RawClient c(socket);
      c.send("\"Status\"\n\"ShowWindow\"\n");
      if (c.read_line().rfind("{\"Status\":", 0) == 0 && c.read_line() == "\"Ok\"\n") ++answered;
    });
  }
  int shown = 0;
  while (shown < 8) {
    auto r = runtime::block_on(rt, request_rx.recv());
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<AgentRequest::ShowWindow>(r->value));
    ++shown;
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 8);
}

TEST_F(ControlSocket, LoopGoneStatusStillAnswered) {
  request_rx = RequestReceiver{};
  auto s = call(Request{Request::Status{}});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(std::holds_alternative<StatusSnapshot>(s->value));
  const std::vector<Request> rest = {Request{Request::ShowWindow{}}, Request{Request::SetServing{"p1", false}},
                                     Request{Request::RemoveModel{"p1"}},
                                     Request{Request::SetModelSettings{"p1", ModelSettings{}}}};
  for (const auto& r : rest) {
    auto reply = call(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Reply::err("channel closed")) << request_text(r);
  }
}

TEST_F(ControlSocket, ServingNotServableIsRefusedWithoutTheAgent) {
  publish({view("p1", false, false), view("p2", true, false, std::nullopt)});
  auto a = call(Request{Request::SetServing{"p1", true}});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Reply::err("the model isn't downloaded yet, so it can't serve"));
  auto b = call(Request{Request::SetServing{"p2", true}});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Reply::err("the model's file is missing from this computer, so it can't serve; remove it and "
                           "download it again"));
  EXPECT_FALSE(request_rx.try_recv()) << "nothing reaches the agent";
}

TEST_F(ControlSocket, ServingConfirmedWhenTheStatusShowsIt) {
  publish({view("p1", true, false)});
  auto agent = runtime::spawn(rt, [](RequestReceiver& rx, StatusSender& tx) -> boost::asio::awaitable<void> {
    auto r = co_await rx.recv();
    if (!r) co_return;
    auto* s = std::get_if<AgentRequest::SetServing>(&r->value);
    if (!s) co_return;
    StatusSnapshot snap = tx.borrow();
    snap.models[0].serving = s->serve;
    tx.send(std::move(snap));
  }(request_rx, status_tx));
  auto reply = call(Request{Request::SetServing{"p1", true}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Reply::ok());
  // Asking for what the status already shows is confirmed at once, before the agent acts.
  auto again = call(Request{Request::SetServing{"p1", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Reply::ok());
}

// Runs a call on a thread of its own so that the test can move the clock meanwhile.
class Pending {
 public:
  Pending(ControlSocket* t, Request r) : th_([this, t, r] { result_ = t->call_public(r); }) {}
  Result<Reply, CoreError> get() {
    th_.join();
    return std::move(*result_);
  }

 private:
  std::optional<Result<Reply, CoreError>> result_;
  std::thread th_;
};

TEST_F(ControlSocket, ConfirmationsThatNeverArriveTimeOut) {
  publish({view("p1", true, false)});
  struct Case {
    Request request;
    std::chrono::seconds limit;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {Request{Request::SetServing{"nobody", false}}, kServingConfirmation, kServingNotConfirmed},
      {Request{Request::SetModelSettings{"p1", ModelSettings{8192, false, false}}}, kSettingsConfirmation,
       kSettingsNotConfirmed},
      {Request{Request::RemoveModel{"p1"}}, kRemovalConfirmation, kRemovalNotConfirmed},
  };
  for (const auto& c : cases) {
    Pending pending(this, c.request);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    auto queued = runtime::block_on(rt, request_rx.recv());  // the agent takes it and does nothing
    ASSERT_TRUE(queued);
    clock.advance(c.limit - std::chrono::seconds(1));
    EXPECT_EQ(clock.sleepers(), 1u) << "still waiting one second before the limit";
    clock.advance(std::chrono::seconds(1));
    auto reply = pending.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Reply::err(std::string(c.text))) << request_text(c.request);
  }
}

TEST_F(ControlSocket, RemovalAnswers) {
  struct Case {
    std::optional<RemovalOutcome> answer;  // none: the agent drops the slot unanswered
    Reply want;
  };
  const std::vector<Case> cases = {
      {RemovalOutcome{}, Reply::ok()},
      {RemovalOutcome{fail(CoreError::other("the model is in use"))}, Reply::err("the model is in use")},
      {std::nullopt, Reply::err(std::string(kRemovalNotConfirmed))},
  };
  for (const auto& c : cases) {
    Pending pending(this, Request{Request::RemoveModel{"p1"}});
    auto r = runtime::block_on(rt, request_rx.recv());
    ASSERT_TRUE(r);
    auto* rm = std::get_if<AgentRequest::RemoveModel>(&r->value);
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(rm->pipeline_id, "p1");
    if (c.answer) {
      rm->reply.send(*c.answer);
    } else {
      r.reset();
    }
    auto reply = pending.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.want);
  }
}

TEST(PeerCheck, OnlyTheSameUser) {
  struct Case {
    std::optional<uid_t> peer;
    uid_t own;
    bool allowed;
  };
  for (const auto& c : {Case{1000, 1000, true}, Case{0, 1000, false}, Case{1001, 1000, false},
                        Case{std::nullopt, 1000, false}, Case{0, 0, true}}) {
    EXPECT_EQ(peer_allowed(c.peer, c.own), c.allowed);
  }
}

TEST_F(ControlSocket, ForeignUserIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Open the folder and the socket so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(socket);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
    (void)!::send(fd, "\"Status\"\n", 9, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::_exit(n <= 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no other user, 4: no connection, 5: answered";
  // The owner is still served.
  auto s = call(Request{Request::Status{}});
  ASSERT_TRUE(s) << s.error().text();
}

TEST(ControlClient, Failures) {
  vurn_test::TempDir dir;
  ASSERT_TRUE(ensure_data_layout(dir.path()));
  runtime::Runtime rt;
  auto none = runtime::block_on(rt, call_control_socket(dir.path(), Request{Request::Status{}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Io);
  EXPECT_NE(none.error().text().find("No such file or directory"), std::string::npos) << none.error().text();

  // A listener that answers each connection with a fixed text and closes.
  const auto path = control_socket_path(dir.path());
  int lfd = raw_listener(path);
  ASSERT_GE(lfd, 0);
  struct Case {
    std::string answer;
    std::string error;  // empty: the reply below
    Reply reply;
  };
  const std::vector<Case> cases = {
      // Closed without a word: the agent went away while it held the request.
      {"", "io: the agent stopped", Reply::ok()},
      {"{\"Err\":\"channel closed\"}\r\n", "", Reply::err("channel closed")},
      {"\"Ok\"", "", Reply::ok()},
      {"\"Ok\"\n\"Err\"\n", "", Reply::ok()},
      {"\"\xff\"\n", "io: stream did not contain valid UTF-8", Reply::ok()},
  };
  for (const auto& c : cases) {
    std::thread server([&] {
      int fd = ::accept(lfd, nullptr, nullptr);
      char ch;
      while (::read(fd, &ch, 1) == 1 && ch != '\n') {
      }
      (void)!::write(fd, c.answer.data(), c.answer.size());
      ::close(fd);
    });
    auto r = runtime::block_on(rt, call_control_socket(dir.path(), Request{Request::Status{}}));
    server.join();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.reply);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  ::close(lfd);
}

TEST(ControlClient, ServerClosingUnreadIsAnEmptyReply) {
  vurn_test::TempDir dir;
  ASSERT_TRUE(ensure_data_layout(dir.path()));
  runtime::Runtime rt;
  int lfd = raw_listener(control_socket_path(dir.path()));
  ASSERT_GE(lfd, 0);
  // Closing at once may come before the request is sent (the write breaks); closing once it has
  // arrived leaves it unread (the connection is reset). Both are a server that did not answer.
  for (const bool wait_for_request : {false, true}) {
    std::thread server([&] {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (wait_for_request) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 10000);
      }
      ::close(fd);
    });
    auto r = runtime::block_on(rt, call_control_socket(dir.path(), Request{Request::Status{}}));
    server.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "io: the agent stopped") << wait_for_request;
    // Still an agent that was there: a guard waiting for it to go keeps waiting.
    EXPECT_TRUE(vurn_core::daemon::other_agent_still_there(r.error())) << wait_for_request;
    EXPECT_FALSE(vurn_core::daemon::no_agent_there(r.error())) << wait_for_request;
  }
  ::close(lfd);
}

TEST(ControlServer, StaleSocketFileIsReplaced) {
  vurn_test::TempDir dir;
  ASSERT_TRUE(ensure_data_layout(dir.path()));
  const auto path = control_socket_path(dir.path());
  { std::ofstream(path) << "left over"; }
  runtime::ManualClock clock;  // before the runtime, whose tasks read it until it has stopped
  runtime::Runtime rt;
  auto [tx, rx] =
      runtime::watch(vurn_core::daemon::status::initial_status_snapshot(vurn_core::facts::kDefaultServePort));
  auto [rtx, rrx] = runtime::channel<AgentRequest>(8);
  auto server = vurn_test::serve_control_socket(rt, dir.path(), rx, rtx, clock);
  Result<Reply, CoreError> r = fail(CoreError::other("not tried"));
  EXPECT_TRUE(eventually([&] {
    r = runtime::block_on(rt, call_control_socket(dir.path(), Request{Request::Status{}}));
    return r.has_value();
  }));
  ASSERT_TRUE(r) << r.error().text();
  server.abort();
}

}  // namespace
