// Requests for a model through the agent's own serving proxy while the listener on the model's
// port comes and goes: the upkeep's round looks at the port and the requests read what it found.
// A port the round found this account's listener on (the model's server) is not looked at again
// per request; one it found another account's listener on is refused until a later round finds
// it gone; one with no listener of this account is looked at by each request, as before.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "core/engines/context.hpp"
#include "core/foundation/root.hpp"
#include "core/http/client.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/runtime/child.hpp"
#include "core/status/app_serving.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/pipelines.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
namespace http = vurn_core::http;
namespace facts = vurn_core::facts;

enum class Holder { nobody, this_account, another_account };

// The agent's look at who listens on a port, answered by the test, which counts the looks.
struct PortLooks {
  std::mutex mu;
  std::map<std::uint16_t, Holder> holders;  // guarded by mu; absent: nobody
  std::size_t looks = 0;                    // guarded by mu

  facts::PortHolders look(std::uint16_t port) {
    std::lock_guard lk(mu);
    ++looks;
    const auto it = holders.find(port);
    const Holder h = it == holders.end() ? Holder::nobody : it->second;
    const std::uint32_t own = ::geteuid();
    if (h == Holder::nobody) return facts::PortHolders({}, own);
    return facts::PortHolders({facts::PortListener{h == Holder::this_account ? own : own + 1, 7, false}}, own);
  }
  void set(std::uint16_t port, Holder h) {
    std::lock_guard lk(mu);
    holders[port] = h;
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return looks;
  }
};

rt::Task<std::pair<int, std::string>> post_chat(std::uint16_t port) {
  http::ClientOptions o;
  o.proxies_from_env = false;
  http::Client client(co_await boost::asio::this_coro::executor, vurn_core::runtime::Clock::system(), o);
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"model":"chat","messages":[{"role":"user","content":"hello"}]})";
  req.total_timeout = 10s;
  auto r = co_await client.send(std::move(req));
  if (!r) co_return std::pair(0, std::string());
  auto text = co_await r->read_all(1 << 20);
  co_return std::pair(r->status(), text ? *text : "");
}

struct ModelPortAgent : AgentHarness {
  rt::Runtime peers{rt::RuntimeOptions{1, 0}};
  FakeProvider engine{peers.executor()};
  std::shared_ptr<PortLooks> ports = std::make_shared<PortLooks>();
  std::mutex engines_mu;
  std::shared_ptr<vurn_core::engines::EngineContext> engines;  // guarded by engines_mu, once made
  std::uint16_t port = 0;                                      // the proxy's, once it listens

  ModelPortAgent() {
    settings.serve_port = 0;  // a port of the system's choosing
    settings.llm_backend_port = engine.port();
    settings.llm_backend_port_fixed = true;
    deps.serving_proxy = true;
    deps.port_holders = [p = ports](std::uint16_t at) { return p->look(at); };
    // This account's listener is the test's own: its process (this one) runs as long as the test.
    deps.listener_process = [](const facts::PortListener&, pid_t) {
      return vurn_core::engines::WatchedProcess{static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))};
    };
    auto start_worker = deps.start_engine_worker;
    deps.start_engine_worker =
        [this, start_worker](const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                             auto classifier_tx, auto engine_tx, std::shared_ptr<vc::engines::EngineContext> e) {
          {
            std::lock_guard lk(engines_mu);
            engines = e;
          }
          return start_worker(ex, root, std::move(classifier_tx), std::move(engine_tx), std::move(e));
        };
    write_session(session());
    namespace d = vurn_core::state::desired;
    d::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), false, false});
    EXPECT_TRUE(d::save_desired_state(desired, root()));
    put(vurn_core::models_dir(root()) / "m.gguf", std::string(4096, 'x'));
    EXPECT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(root()) / "m.gguf"));
  }
  std::shared_ptr<vurn_core::engines::EngineContext> engine_context() {
    std::lock_guard lk(engines_mu);
    return engines;
  }
  std::pair<int, std::string> chat() { return rt::block_on(peers, post_chat(port)); }
  // The model's server: a process of the test's own (a sleeper the test ends), named as the holder
  // of this account's listener on the model's port.
  std::optional<vc::runtime::Child> server;
  std::shared_ptr<std::atomic<pid_t>> server_pid = std::make_shared<std::atomic<pid_t>>(0);
  // Starts the model's server (again).
  void start_server() {
    vc::runtime::ChildCommand sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"300"};
    sleeper.kill_on_drop = true;
    auto spawned = vc::runtime::spawn_child(sleeper);
    ASSERT_TRUE(spawned);
    server_pid->store(spawned->pid());
    server.emplace(std::move(*spawned));
  }
  // The agent started with that server's listener on `model_port`, which is published once the
  // start's round is over. The server is named by its process descriptor, or with `descriptors`
  // false as where the kernel refuses them, by its /proc stat file alone.
  void start_with_server_on(std::uint16_t model_port, bool descriptors = true) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    deps.listener_process = [server_pid = server_pid, descriptors](const facts::PortListener&, pid_t) {
      const pid_t pid = server_pid->load();
      if (!descriptors)
        return vurn_core::engines::WatchedProcess{
            -1, ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)};
      return vurn_core::engines::WatchedProcess{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    };
    start();
    port = held_serve_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(eventually([&] { return engine_context() != nullptr; }));
    ASSERT_TRUE(eventually([&] { return chat().first != 0; })) << "the proxy listens";
    ASSERT_TRUE(idle()) << "the start's round didn't end";
    engine_context()->publish_model_ports({{"chat", model_port}});
    ports->set(model_port, Holder::this_account);
  }
  // Ends the server (its listener gone with it), and waits until the agent has seen its end
  // (through the process's descriptor on the agent's runtime: soon, not a round on): the model's
  // requests look at the port again, and with nobody there start the server (the engine's start
  // fails here) and are refused.
  void end_server(std::uint16_t model_port) {
    ASSERT_TRUE(server->signal(SIGKILL));
    ASSERT_TRUE(server->wait_blocking());
    ports->set(model_port, Holder::nobody);
    ASSERT_TRUE(eventually([&] {
      const std::size_t before = ports->count();
      engine.script(std::vector<FakeReply>(2, FakeReply{.status = 500}));
      return chat_advancing().first == 503 && ports->count() > before;
    }));
  }
  // The request bodies (the chats) the engine was sent from the `from`th request on; the model's
  // starts carry none.
  std::size_t bodies_since(std::size_t from) const {
    const auto seen = engine.requests();
    std::size_t n = 0;
    for (std::size_t i = from; i < seen.size(); ++i) n += seen[i].method == "POST" ? 1 : 0;
    return n;
  }
  // The starts of the model's server the engine was sent from the `from`th request on.
  std::size_t starts_since(std::size_t from) const {
    const auto seen = engine.requests();
    std::size_t n = 0;
    for (std::size_t i = from; i < seen.size(); ++i) n += seen[i].target == "/upstream/chat/health" ? 1 : 0;
    return n;
  }
  // A request whose refusal waits out the proxy's retries on the clock, moved on meanwhile in
  // steps that stay within the time left before the next round.
  std::pair<int, std::string> chat_advancing() {
    auto asked = rt::spawn(peers, post_chat(port));
    while (!asked.is_finished()) {
      if (clock.wait_for_timer_within(500ms, 5ms) && !asked.is_finished()) clock.advance(100ms);
    }
    auto done = rt::block_on(peers, asked.join());
    return done ? std::move(*done) : std::pair(0, std::string());
  }
  // One upkeep round, run to its end: the clock moved to the round's time (the rounds run every
  // period from the start).
  void round(rt::Instant started) {
    const auto period = std::chrono::duration_cast<rt::Duration>(dm::kUpkeepPeriod);
    const auto next = started + period * ((clock.now() - started) / period + 1);
    advance(next - clock.now());
    ASSERT_TRUE(idle()) << "the round didn't end";
  }
};

TEST(ServedModelPort, RequestsReadTheRoundsLookAtTheModelsPort) {
  ModelPortAgent h;
  const rt::Instant started = h.clock.now();
  h.start();
  h.port = h.held_serve_port();
  ASSERT_NE(h.port, 0);
  ASSERT_TRUE(eventually([&] { return h.engine_context() != nullptr; }));
  ASSERT_TRUE(eventually([&] { return h.chat().first != 0; })) << "the proxy listens";
  constexpr std::uint16_t kFirst = 8211, kMoved = 8212;
  // The start's round ended before the port is published, so that no round has looked at it yet.
  ASSERT_TRUE(h.idle()) << "the start's round didn't end";
  h.engine_context()->publish_model_ports({{"chat", kFirst}});

  struct Phase {
    const char* name;
    Holder now;    // who listens on the model's port from this phase on
    bool round;    // an upkeep round runs before the requests
    bool stopped;  // the engine says the model's server stopped first
    bool moved;    // the engine gives the model another port first
    int status;
    // Which requests look at the port: none, only the first (whose look finds the model's server
    // and is kept for the next), or each.
    enum Looks { none, first, each } looks;
    // A refusal's words; with nobody on the port the request first starts the model's server,
    // whose start fails here, and is refused as one whose server isn't there.
    const char* refusal = "another account's program listens on port ";
  };
  constexpr const char* kNotThere = "the server of chat isn't listening on its port ";
  const Phase phases[] = {
      {"not looked at yet: the first request looks and finds the server", Holder::this_account, false, false,
       false, 200, Phase::first},
      {"the round found the model's server: no request looks", Holder::this_account, true, false, false, 200,
       Phase::none},
      {"the engine says that server stopped: each request looks and starts it", Holder::nobody, false, true, false,
       503, Phase::each, kNotThere},
      {"its server back with no round yet: the first request's look holds", Holder::this_account, false, false,
       false, 200, Phase::first},
      // No other account can bind the port while the model's server listens there: it stops first.
      {"its server stopped, the round found another account: refused without a look", Holder::another_account,
       true, true, false, 503, Phase::none},
      {"it let the port go: refused until the next round", Holder::nobody, false, false, false, 503, Phase::none},
      {"the round found nobody: each request looks and starts it", Holder::nobody, true, false, false, 503,
       Phase::each, kNotThere},
      {"another account takes the empty port: refused at once", Holder::another_account, false, false, false, 503,
       Phase::each},
      {"the model's server back, once a round saw it: no request looks", Holder::this_account, true, false, false,
       200, Phase::none},
      {"moved to a port not looked at yet: the first request looks", Holder::this_account, false, false, true, 200,
       Phase::first},
      {"the round found its server on the new port: no request looks", Holder::this_account, true, false, false,
       200, Phase::none},
  };
  std::uint16_t model_port = kFirst;
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    if (phase.moved) {
      model_port = kMoved;
      h.engine_context()->publish_model_ports({{"chat", model_port}});
    }
    if (phase.stopped) h.engine_context()->note_model_server_down("chat");
    h.ports->set(model_port, phase.now);
    if (phase.round) ASSERT_NO_FATAL_FAILURE(h.round(started));
    constexpr std::size_t kRequests = 2;
    const bool starts = phase.refusal == kNotThere;
    // The chats' answers; or, with nobody there, a failed start for each of the chats' two walks.
    h.engine.script(starts ? std::vector<FakeReply>(2 * kRequests, FakeReply{.status = 500})
                           : std::vector<FakeReply>(kRequests, FakeReply{}));
    const std::size_t engine_had = h.engine.request_count();
    const std::size_t looks = h.ports->count();
    std::size_t looks_after_first = 0;
    for (std::size_t i = 0; i < kRequests; ++i) {
      if (i == 1) looks_after_first = h.ports->count();
      const auto [status, body] = phase.status == 200 ? h.chat() : h.chat_advancing();
      EXPECT_EQ(status, phase.status) << body;
      if (phase.status == 503) {
        const std::string words =
            phase.refusal + std::to_string(model_port) + (starts ? " after its start" : ", where chat is served");
        EXPECT_NE(body.find(words), std::string::npos) << body;
      }
    }
    switch (phase.looks) {
      case Phase::none: EXPECT_EQ(h.ports->count() - looks, 0u); break;
      case Phase::first:
        EXPECT_GE(looks_after_first - looks, 1u);
        EXPECT_EQ(h.ports->count() - looks_after_first, 0u) << "the first request's look holds for the next";
        break;
      case Phase::each:
        EXPECT_GE(looks_after_first - looks, 1u);
        EXPECT_GE(h.ports->count() - looks_after_first, 1u);
        break;
    }
    EXPECT_EQ(h.bodies_since(engine_had), phase.status == 200 ? kRequests : 0u)
        << "a refused request's body never reaches the engine";
    EXPECT_EQ(h.starts_since(engine_had), starts ? 2 * kRequests : 0u) << "a start for each walk";
  }
}

// The kept look at a model's port holds only while the process that holds the listener lives: its
// end, with no word from the proxy and no round, makes the model's next requests look again. So
// too where process descriptors are refused and the server's stat file alone names it: the
// first request after its end finds it gone, and the look it makes of the server back is kept.
TEST(ServedModelPort, TheEndOfTheServersProcessDropsTheKeptLookAtOnce) {
  for (const bool descriptors : {true, false}) {
    SCOPED_TRACE(descriptors ? "named by its process descriptor" : "named by its stat file alone");
    ModelPortAgent h;
    constexpr std::uint16_t kPort = 8213;
    ASSERT_NO_FATAL_FAILURE(h.start_with_server_on(kPort, descriptors));

    h.engine.script(std::vector<FakeReply>(4, FakeReply{}));
    EXPECT_EQ(h.chat().first, 200);
    const std::size_t kept = h.ports->count();
    EXPECT_EQ(h.chat().first, 200);
    EXPECT_EQ(h.ports->count(), kept) << "the first request's look holds while the server lives";

    ASSERT_NO_FATAL_FAILURE(h.end_server(kPort));
    // Another account takes the port: refused at once, and nothing reaches the engine.
    h.ports->set(kPort, Holder::another_account);
    const std::size_t engine_had = h.engine.request_count();
    const auto [status, body] = h.chat_advancing();
    EXPECT_EQ(status, 503) << body;
    EXPECT_EQ(h.engine.request_count(), engine_had);

    // It lets the port go and a server of the model's is back there: the first request's look is
    // kept for the next again.
    ASSERT_NO_FATAL_FAILURE(h.start_server());
    h.ports->set(kPort, Holder::this_account);
    h.engine.script(std::vector<FakeReply>(2, FakeReply{}));
    EXPECT_EQ(h.chat().first, 200);
    const std::size_t kept_again = h.ports->count();
    EXPECT_EQ(h.chat().first, 200);
    EXPECT_EQ(h.ports->count(), kept_again) << "the look at the server back holds";
  }
}

// A model server's process, read from its /proc stat file: running (under a name that holds what a
// state looks like) it isn't leaving; a zombie is, and so is one reaped since, whose number the
// file no longer follows.
TEST(ServedModelPort, AServersProcessIsLeavingFromItsEndOnUntilItIsGone) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "srv) Z (x", 0, 0, 0);
    char c = 1;
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const int stat = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stat, 0);
  EXPECT_FALSE(vurn_core::engines::process_leaving(stat)) << "running";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return vurn_core::engines::process_leaving(stat); })) << "ended, not reaped";
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(vurn_core::engines::process_leaving(stat)) << "a zombie";
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_TRUE(vurn_core::engines::process_leaving(stat)) << "reaped";
  ::close(stat);
}

// The round's look at a model's port where the model's own server was found: while that server's
// process lives (no other account can bind the port it listens on) the rounds don't look again;
// once it ends, the next round looks, and another account that took the port is refused from then.
// Where process descriptors are refused, the round itself reads the server's stat file: the first
// round after the server's end looks, with no request between.
TEST(ServedModelPort, TheRoundsLookAgainOnlyOnceTheServerFoundThereEnded) {
  for (const bool descriptors : {true, false}) {
    SCOPED_TRACE(descriptors ? "named by its process descriptor" : "named by its stat file alone");
    ModelPortAgent h;
    const rt::Instant started = h.clock.now();
    constexpr std::uint16_t kPort = 8214;
    ASSERT_NO_FATAL_FAILURE(h.start_with_server_on(kPort, descriptors));

    std::size_t looks = h.ports->count();
    ASSERT_NO_FATAL_FAILURE(h.round(started));
    EXPECT_GE(h.ports->count() - looks, 1u) << "the first round looks at the port";
    looks = h.ports->count();
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(h.round(started));
    EXPECT_EQ(h.ports->count(), looks) << "no round looks again while the server found there lives";

    if (descriptors) {
      ASSERT_NO_FATAL_FAILURE(h.end_server(kPort));
    } else {
      ASSERT_TRUE(h.server->signal(SIGKILL));
      ASSERT_TRUE(h.server->wait_blocking());
    }
    h.ports->set(kPort, Holder::another_account);
    looks = h.ports->count();
    ASSERT_NO_FATAL_FAILURE(h.round(started));
    EXPECT_GE(h.ports->count() - looks, 1u) << "the round after the server's end looks";
    looks = h.ports->count();
    h.engine.script(std::vector<FakeReply>(1, FakeReply{}));
    const std::size_t engine_had = h.engine.request_count();
    const auto [status, body] = h.chat_advancing();
    EXPECT_EQ(status, 503) << body;
    EXPECT_EQ(h.ports->count(), looks) << "refused on the round's look";
    EXPECT_EQ(h.engine.request_count(), engine_had);
  }
}

// A model refused because another account's program listened on its port is failed only while a
// round's look finds that program on the port the model has now: within one round of the program's
// going, or of the model's move to another port, the status names no failure and the model serves
// the apps again. A failure of another kind stays until the engine reports on the model.
TEST(ServedModelPort, ARefusalForAnotherAccountsPortEndsWithinARoundOfItsGoing) {
  using vurn_core::engines::EngineEvent;
  using vurn_core::status::ModelState;
  constexpr std::uint16_t kPort = 8215, kMoved = 8216;
  const std::string refusal =
      "another account's program listens on port 8215, where chat is served; Vurn moves the model to a free "
      "port in a moment";
  struct Case {
    const char* name;
    bool port_held;  // the failure is the refusal for the held port; else out of memory
    enum Then { leaves, moves, stays } then;
    bool failed_after;  // one round after `then`, and two more
  };
  const Case cases[] = {
      {"the other account lets the port go", true, Case::leaves, false},
      {"the model moves to another port", true, Case::moves, false},
      {"the other account stays on the port", true, Case::stays, true},
      {"a failure of another kind, the port free", false, Case::leaves, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPortAgent h;
    const rt::Instant started = h.clock.now();
    h.start();
    h.port = h.held_serve_port();
    ASSERT_NE(h.port, 0);
    ASSERT_TRUE(eventually([&] { return h.engine_context() != nullptr; }));
    ASSERT_TRUE(h.idle()) << "the start's round didn't end";
    h.engine_context()->publish_model_ports({{"chat", kPort}});
    h.ports->set(kPort, Holder::another_account);
    h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{
        {vurn_core::engines::EngineHealth{.kind = "llm", .running = true, .models = {"chat"}}}}});
    h.engine_event(
        EngineEvent{EngineEvent::ModelStates{{{"chat", vurn_core::engines::EngineModelState::Stopped}}}});
    const std::string error = c.port_held ? refusal : "out of memory";
    h.engine_event(EngineEvent{EngineEvent::ModelFailed{"chat", error, c.port_held}});
    const auto failed_with = [&](const std::string& text) {
      const auto st = h.status();
      return st.models.size() == 1 && st.models[0].state == ModelState::Failed &&
             st.models[0].load_error == std::optional<std::string>(text) &&
             !vurn_core::status::model_serves_any_app(st);
    };
    ASSERT_TRUE(eventually([&] { return failed_with(error); }));
    // While the round's look finds the other account there, the refusal stays.
    ASSERT_NO_FATAL_FAILURE(h.round(started));
    EXPECT_TRUE(failed_with(error));

    if (c.then == Case::leaves) h.ports->set(kPort, Holder::nobody);
    if (c.then == Case::moves) h.engine_context()->publish_model_ports({{"chat", kMoved}});
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round + 1) + " after");
      ASSERT_NO_FATAL_FAILURE(h.round(started));
      const auto st = h.status();
      ASSERT_EQ(st.models.size(), 1u);
      if (c.failed_after) {
        EXPECT_TRUE(failed_with(error));
      } else {
        EXPECT_EQ(st.models[0].state, ModelState::Idle);
        EXPECT_FALSE(st.models[0].load_error) << *st.models[0].load_error;
        EXPECT_TRUE(vurn_core::status::model_serves_any_app(st));
      }
    }
    EXPECT_TRUE(h.stop());
  }
}

}  // namespace
