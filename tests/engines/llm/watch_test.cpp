#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include "tests/support/eventually.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

#include <atomic>
#include <thread>

#include "core/engines/context.hpp"
#include "core/engines/llm/watch.hpp"
#include "core/runtime/runtime.hpp"

namespace w = vurn_core::engines::llm::watch;
using S = vurn_core::engines::EngineModelState;
using namespace std::chrono_literals;

TEST(ProxyWatch, LinesAreHandledOnlyOnceTheirLineFeedArrives) {
  w::LineBuffer buf;
  EXPECT_TRUE(buf.push("data: {\"type\":\"modelS").empty());
  auto lines = buf.push("tatus\"}\r\n\ndata: x");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "data: {\"type\":\"modelStatus\"}\r");
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(buf.push("yz").empty());  // no line feed: never handled
  // Invalid bytes become U+FFFD.
  auto bad = buf.push("\xFF\n");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0], "data: xyz\xEF\xBF\xBD");
}

TEST(ProxyWatch, EventLines) {
  struct Case {
    std::string line;
    std::optional<w::Batch> batch;
  };
  const Case cases[] = {
      {R"(data: {"type":"modelStatus","data":"[{\"id\":\"a\",\"state\":\"ready\"},{\"id\":\"b\",\"state\":\"starting\"}]"})",
       w::Batch{{"a", S::Ready}, {"b", S::Starting}}},
      {R"(data:{"type":"modelStatus","data":"[{\"id\":\"a\",\"state\":\"shutdown\"},{\"id\":\"b\",\"state\":\"stopping\"},{\"id\":\"c\",\"state\":\"stopped\"}]"}   )",
       w::Batch{{"a", S::Stopped}, {"b", S::Stopping}, {"c", S::Stopped}}},
      // An unknown state is left out of the batch.
      {R"(data: {"type":"modelStatus","data":"[{\"id\":\"a\",\"state\":\"unknown\"},{\"id\":\"b\",\"state\":\"ready\"}]"})",
       w::Batch{{"b", S::Ready}}},
      {R"(data: {"type":"modelStatus","data":"[]"})", w::Batch{}},
      {R"(data: {"type":"logData","data":"[]"})", std::nullopt},
      {R"(event: {"type":"modelStatus","data":"[]"})", std::nullopt},
      {R"(data: {"type":"modelStatus","data":[]})", std::nullopt},
      {R"(data: {"type":"modelStatus","data":"not json"})", std::nullopt},
      {R"(data: {"type":"modelStatus","data":"[{\"id\":1,\"state\":\"ready\"}]"})", std::nullopt},
      {"data: [DONE]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(w::parse_event_line(c.line), c.batch) << c.line;
}

TEST(ProxyWatch, ToolSupportFromTheModelList) {
  using Tools = std::vector<std::pair<std::string, bool>>;
  const std::vector<std::string> ready = {"a", "b", "c"};
  struct Case {
    const char* body;
    std::optional<Tools> tools;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"a","capabilities":{"function_calling":true}},{"id":"b","context_length":8192},{"id":"c"},{"id":"z","capabilities":{"function_calling":true}}]})",
       Tools{{"a", true}, {"b", false}}},
      {R"({"data":[]})", Tools{}},
      {R"({"data":{}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"oops", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(w::parse_model_tools(c.body, ready), c.tools) << c.body;
}

TEST(ProxyWatch, BackOffDoublesToFiveSeconds) {
  std::vector<long> got;
  vurn_core::runtime::Duration d = 100ms;
  for (int i = 0; i < 7; ++i) {
    d = w::next_back_off(d);
    got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  EXPECT_EQ(got, (std::vector<long>{200, 400, 800, 1600, 3200, 5000, 5000}));
}

TEST(ProxyWatch, LogTails) {
  vurn_test::TempDir dir;
  const auto log = dir.path() / "llm.log";
  EXPECT_EQ(w::read_tail(log, 0), "");  // missing
  vurn_test::put(log, "0123456789");
  EXPECT_EQ(w::read_tail(log, 0), "0123456789");
  EXPECT_EQ(w::read_tail(log, 4), "456789");
  EXPECT_EQ(w::read_tail(log, 99), "");  // beyond the end: nothing
  std::string big(w::kTailBytes + 10, 'a');
  big.replace(big.size() - 3, 3, "end");
  vurn_test::put(log, big);
  const std::string tail = w::read_tail(log, 0);
  EXPECT_EQ(tail.size(), w::kTailBytes);
  EXPECT_TRUE(tail.ends_with("end"));
}

TEST(ProxyWatch, WhileThePortIsNotedNothingConnectsAndTheWaitsGrowToFiveSeconds) {
  namespace rt = vurn_core::runtime;
  using vurn_core::engines::EngineEvent;
  vurn_test::TempDir dir;
  rt::Runtime runtime;
  rt::ManualClock clock;
  auto engines = std::make_shared<vurn_core::engines::EngineContext>(clock);
  engines->backend().set_backend_port_note("another program answers on port 1, where Vurn's model engine should run");
  auto [tx, rx] = rt::channel<EngineEvent>(64);
  w::WatcherOptions o;
  o.engines = engines;
  auto task = rt::spawn(runtime, w::start_llama_swap_watcher(dir.path(), std::move(tx), clock, o));
  for (long ms : {200, 400, 800, 1600, 3200, 5000, 5000}) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::milliseconds(ms - 1));
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(clock.sleepers(), 1u) << ms;  // still waiting: the wait is not shorter
    clock.advance(1ms);
  }
  // One loss, one StreamLost.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<EngineEvent::StreamLost>(first->kind));
  EXPECT_FALSE(rx.try_recv());
  task.abort();
  rt::block_on(runtime, [&]() -> rt::Task<void> { (void)co_await task.join(); }());
}

// The process that holds this account's listener in these tests: the test's own, which runs as
// long as the test does.
vurn_core::engines::WatchedProcess this_process(const vurn_core::facts::PortListener&, pid_t) {
  return {static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))};
}

// The proxy's word that a model's server stopped undoes a look that found the server on the
// model's port: the model's requests look at the port again.
TEST(ProxyWatch, AStoppedServerIsLookedForAgainByItsRequests) {
  namespace rt = vurn_core::runtime;
  namespace facts = vurn_core::facts;
  rt::Runtime runtime;
  rt::Runtime peers{rt::RuntimeOptions{1, 0}};
  vurn_test::FakeProvider swap{peers.executor()};
  vurn_test::TempDir dir;
  auto looks = std::make_shared<std::atomic<int>>(0);
  vurn_core::engines::EngineContextOptions options;
  // The model's own server listens there.
  options.port_holders = [looks](std::uint16_t) {
    ++*looks;
    return facts::PortHolders({facts::PortListener{::geteuid(), 7, false}}, ::geteuid());
  };
  options.listener_process = this_process;
  auto engines = std::make_shared<vurn_core::engines::EngineContext>(rt::Clock::system(), std::move(options));
  engines->watch_model_servers_on(runtime.executor());
  engines->backend().set_chosen_port(swap.port());
  engines->publish_model_ports({{"chat", 8211}});
  engines->judge_model_ports();
  const int judged = *looks;
  EXPECT_EQ(engines->foreign_model_port("chat"), std::nullopt);
  EXPECT_EQ(*looks, judged) << "the round's look holds";

  auto event = [](const char* state) {
    return std::string(R"(data: {"type":"modelStatus","data":"[{\"id\":\"chat\",\"state\":\")") + state +
           R"(\"}]"})" + "\n\n";
  };
  swap.set_rule([](const vurn_test::SeenRequest& r) -> std::optional<vurn_test::FakeReply> {
    if (r.target == "/v1/models") return vurn_test::FakeReply{.chunks = {R"({"data":[]})"}};
    return std::nullopt;
  });
  swap.script({vurn_test::FakeReply{.content_type = "text/event-stream",
                                    // The stream stays open after the stop: its end says nothing.
                                    .chunks = {event("ready"), event("stopped"), event("stopped")},
                                    .streamed = true,
                                    .hold_chunks = true}});
  auto [tx, rx] = rt::channel<vurn_core::engines::EngineEvent>(64);
  w::WatcherOptions o;
  o.engines = engines;
  auto task = rt::spawn(runtime, w::start_llama_swap_watcher(dir.path(), std::move(tx), rt::Clock::system(), o));
  // The server ready: still no look.
  ASSERT_TRUE(vurn_test::eventually([&] { return rx.try_recv().has_value(); }));
  EXPECT_EQ(engines->foreign_model_port("chat"), std::nullopt);
  EXPECT_EQ(*looks, judged);
  swap.release();
  EXPECT_TRUE(vurn_test::eventually([&] {
    const int before = *looks;
    (void)engines->foreign_model_port("chat");
    return *looks == before + 1;
  })) << "the stopped server's port is looked at by each request";
  task.abort();
  rt::block_on(runtime, [&]() -> rt::Task<void> { (void)co_await task.join(); }());
}

// A request's own look at a model's port that was not looked at yet: one that finds this
// account's server is kept for the requests after it (until the proxy says the server stopped);
// one that finds nobody, or another account, is looked at again by every request.
TEST(ProxyWatch, ARequestsLookThatFindsTheServerHoldsForTheNextRequests) {
  namespace rt = vurn_core::runtime;
  namespace facts = vurn_core::facts;
  struct Case {
    const char* name;
    std::vector<facts::PortListener> listeners;
    bool refused;
    int looks_after_three;
  };
  const std::uint32_t own = ::geteuid();
  const Case cases[] = {
      {"this account's server", {facts::PortListener{own, 7, false}}, false, 1},
      {"nobody", {}, false, 3},
      {"another account", {facts::PortListener{own + 1, 7, false}}, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto looks = std::make_shared<std::atomic<int>>(0);
    vurn_core::engines::EngineContextOptions options;
    options.port_holders = [looks, listeners = c.listeners, own](std::uint16_t) {
      ++*looks;
      return facts::PortHolders(listeners, own);
    };
    options.listener_process = this_process;
    rt::Runtime runtime{rt::RuntimeOptions{1, 0}};
    vurn_core::engines::EngineContext engines(rt::Clock::system(), std::move(options));
    engines.watch_model_servers_on(runtime.executor());
    engines.publish_model_ports({{"chat", 8211}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(engines.foreign_model_port("chat").has_value(), c.refused);
    EXPECT_EQ(*looks, c.looks_after_three);
    // The server stopped: the next request looks again.
    engines.note_model_server_down("chat");
    const int before = *looks;
    EXPECT_EQ(engines.foreign_model_port("chat").has_value(), c.refused);
    EXPECT_EQ(*looks, before + 1);
  }
}
