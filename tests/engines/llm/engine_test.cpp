#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "tests/support/child_helpers.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/config.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/http/client.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

namespace rt = vurn_core::runtime;
namespace llm = vurn_core::engines::llm;
namespace d = vurn_core::state::desired;
namespace vlog = vurn_core::log;
namespace http = vurn_core::http;
using namespace std::chrono_literals;
using vurn_core::CoreError;
using vurn_core::Result;
using vurn_core::engines::EngineEvent;
using vurn_test::language_model;
using vurn_test::PortHold;
using vurn_test::refs;
using vurn_test::TempDir;

namespace {

// The port that the proxy's configuration under `root` gives the model server of `alias`: the
// port of its "proxy" address, which its server is given in its environment.
std::uint16_t configured_port(const std::filesystem::path& root, const std::string& alias) {
  const auto models = llm::config::read_swap_config_models(root);
  const auto* model = models ? models->find(alias) : nullptr;
  const auto port = model ? llm::config::proxy_port(*model) : std::nullopt;
  if (!port) {
    ADD_FAILURE() << "no server for " << alias << " in " << vurn_test::slurp(llm::config::swap_config_path(root));
    return 0;
  }
  return *port;
}

struct Reply {
  int status = 0;
  std::string body;
};

// One request to the proxy, with the engine key unless told otherwise.
rt::Task<Reply> call(std::uint16_t port, std::string key, std::string method, std::string path,
                     std::optional<std::string> body, bool with_key = true) {
  http::ClientOptions o;
  o.proxies_from_env = false;
  http::Client client(co_await boost::asio::this_coro::executor, vurn_core::runtime::Clock::system(), o);
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (with_key) req.headers.set("Authorization", "Bearer " + key);
  if (body) req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  req.total_timeout = 10s;
  auto r = co_await client.send(std::move(req));
  if (!r) co_return Reply{};
  auto text = co_await r->read_all(1 << 20);
  co_return Reply{r->status(), text ? *text : ""};
}

struct LlmFixture {
  TempDir dir;
  std::filesystem::path root = dir.path();
  std::uint16_t backend = vurn_test::free_port_run(1);
  rt::Runtime runtime;
  rt::ManualClock manual;
  // The engines' random source fails while this is set.
  std::shared_ptr<bool> random_fails = std::make_shared<bool>(false);
  std::shared_ptr<vurn_core::engines::EngineContext> engines;
  rt::Receiver<EngineEvent> events;
  std::unique_ptr<llm::LanguageModelEngine> engine;

  explicit LlmFixture(std::string swap_modes = "", std::string server_modes = "", bool watch = false,
                      bool manual_clock = false) {
    vurn_test::install_fake_engine(llm::swap_program(root), swap_modes);
    vurn_test::install_fake_engine(llm::model_server_program(root), server_modes);
    std::filesystem::create_directories(root / "logs");
    for (const char* m : {"a.gguf", "b.gguf", "c.gguf"}) vurn_test::put(root / "models" / m, "GGUF");
    auto [tx, rx] = rt::channel<EngineEvent>(64);
    events = std::move(rx);
    llm::LlmEngineOptions o;
    o.choose_build = [](std::filesystem::path, std::shared_ptr<http::Client>)
        -> rt::Task<Result<std::optional<std::string>, CoreError>> { co_return std::optional<std::string>("cpu"); };
    o.watch = watch;
    rt::Clock& clock = manual_clock ? static_cast<rt::Clock&>(manual) : rt::Clock::system();
    vurn_core::engines::EngineContextOptions eo;
    eo.ports = {.backend_port = backend,
                .backend_port_fixed = true,
                .model_base_port = vurn_test::free_port_run(vurn_test::kModelServerPorts)};
    eo.serve_port = 9123;  // the serving proxy's port as the settings name it
    eo.key_source = [fails = random_fails](std::span<unsigned char> out) {
      if (*fails) return false;
      std::random_device random;
      for (auto& b : out) b = static_cast<unsigned char>(random());
      return true;
    };
    engines = std::make_shared<vurn_core::engines::EngineContext>(clock, std::move(eo));
    o.engines = engines;
    engine = std::make_unique<llm::LanguageModelEngine>(std::move(tx), clock, std::move(o));
  }
  ~LlmFixture() {
    pumped(engine->stop());
  }
  std::string key() { return *engines->engine_key(); }

  // Runs the task while moving the manual clock on by 50 ms whenever something sleeps on it (with a
  // millisecond's pause, so that the programs it waits for get their turn). With `may_advance`,
  // time stands still until it holds (for ten seconds of real time at most).
  template <class T>
  T pumped(rt::Task<T> task, const std::function<bool()>& may_advance = {}) {
    auto h = rt::spawn(runtime, std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    bool held = static_cast<bool>(may_advance);
    while (!h.is_finished()) {
      if (!manual.wait_for_sleepers(1, 5ms)) continue;
      if (held && !may_advance()) {
        if (std::chrono::steady_clock::now() < give_up) continue;
        ADD_FAILURE() << "the clock was held for ten seconds";
      }
      held = false;
      std::this_thread::sleep_for(1ms);
      manual.advance(50ms);
    }
    return rt::block_on(runtime, [&]() -> rt::Task<T> {
      auto r = co_await h.join();
      if constexpr (!std::is_void_v<T>) co_return std::move(*r);
    }());
  }

  Result<void, CoreError> apply(const std::vector<d::Pipeline>& ps, const std::function<bool()>& may_advance = {}) {
    return pumped(engine->apply(refs(ps), root, nullptr), may_advance);
  }

  // Whether the proxy program has run and ended (a zombie counts as ended).
  bool proxy_ended() const {
    auto pids = vurn_test::fake_engine_pids(llm::swap_program(root));
    return !pids.empty() && !vurn_test::process_alive(pids.back());
  }

  std::string proxy_log() const { return vurn_test::slurp(root / "logs" / "llm.log"); }

  // The next engine event, or none within three seconds.
  std::optional<EngineEvent> next_event() {
    return rt::block_on(runtime, [this]() -> rt::Task<std::optional<EngineEvent>> {
      auto got = co_await rt::timeout(rt::Clock::system(), 3s, events.recv());
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    }());
  }
};

}  // namespace

TEST(LanguageModelEngine, ServesThroughTheProxyAndReloadsInPlace) {
  LlmFixture f;
  vlog::Capture cap;
  std::vector<d::Pipeline> one = {language_model("p1", "a.gguf", "alpha")};
  ASSERT_TRUE(f.apply(one));
  ASSERT_TRUE(f.engine->is_running());
  EXPECT_EQ(cap.count(vlog::Level::Info, "starting sidecar"), 1u);
  EXPECT_EQ(cap.count(vlog::Level::Info, "serving alpha on port 9123"), 1u);
  const std::string written = vurn_test::slurp(llm::config::swap_config_path(f.root));
  EXPECT_NE(written.find("\"alpha\""), std::string::npos);

  // Without the key the proxy refuses; with it a chat completion reaches the model server.
  auto refused = rt::block_on(f.runtime, call(f.backend, f.key(), "GET", "/running", std::nullopt, false));
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("\"src\":\"llama-swap\""), std::string::npos);
  auto whole = rt::block_on(f.runtime, call(f.backend, f.key(), "POST", "/v1/chat/completions",
                                            R"({"model":"alpha","messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.body.find("Hello from the fake"), std::string::npos);
  auto streamed = rt::block_on(f.runtime, call(f.backend, f.key(), "POST", "/v1/chat/completions",
                                               R"({"model":"alpha","stream":true,"messages":[]})"));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("\" fake\""), std::string::npos);
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));

  // The same pipelines again: nothing written, nothing signalled.
  const auto before = std::filesystem::last_write_time(llm::config::swap_config_path(f.root));
  ASSERT_TRUE(f.apply(one));
  EXPECT_EQ(std::filesystem::last_write_time(llm::config::swap_config_path(f.root)), before);
  EXPECT_EQ(cap.count(vlog::Level::Info, "sidecar reloaded (SIGHUP)"), 0u);

  // One more model: rewritten and reloaded in place; the first keeps its port.
  const auto alpha_port = configured_port(f.root, "alpha");
  std::vector<d::Pipeline> two = {language_model("p1", "a.gguf", "alpha"), language_model("p2", "b.gguf", "beta")};
  ASSERT_TRUE(f.apply(two));
  EXPECT_EQ(cap.count(vlog::Level::Info, "sidecar reloaded (SIGHUP)"), 1u);
  EXPECT_EQ(cap.count(vlog::Level::Info, "starting sidecar"), 1u);
  EXPECT_EQ(configured_port(f.root, "alpha"), alpha_port);
  EXPECT_TRUE(vurn_test::eventually([&] { return f.proxy_log().find("config reloaded, 2 models") != std::string::npos; }));
  EXPECT_EQ(vurn_test::fake_engine_runs(llm::swap_program(f.root)).size(), 1u);

  // The proxy unloads a model on request: its server ends.
  const auto first_servers = vurn_test::fake_engine_pids(llm::model_server_program(f.root));
  ASSERT_EQ(first_servers.size(), 1u);
  EXPECT_EQ(rt::block_on(f.runtime, call(f.backend, f.key(), "POST", "/api/models/unload/alpha", std::nullopt)).status, 200);
  EXPECT_TRUE(vurn_test::eventually([&] { return !vurn_test::process_alive(first_servers[0]); }));
  EXPECT_EQ(rt::block_on(f.runtime, call(f.backend, f.key(), "POST", "/v1/chat/completions", R"({"model":"beta"})")).status,
            200);

  // Stopping ends the proxy and the model server it started.
  const auto proxies = vurn_test::fake_engine_pids(llm::swap_program(f.root));
  ASSERT_EQ(proxies.size(), 1u);
  const pid_t proxy = proxies[0];
  const auto servers = vurn_test::fake_engine_pids(llm::model_server_program(f.root));
  ASSERT_EQ(servers.size(), 2u);
  f.pumped(f.engine->stop());
  EXPECT_FALSE(f.engine->is_running());
  EXPECT_FALSE(vurn_test::process_alive(proxy));
  for (pid_t pid : servers) EXPECT_FALSE(vurn_test::process_alive(pid));
  EXPECT_FALSE(f.engines->served_model_context("alpha"));
}

// The serving benchmark runs the stand-ins on several workers, llama-swap answering for the model
// server, so that its engine keeps ahead of the proxies: completions sent all at once, the first
// of them starting the model, come back as they do from the stand-ins on one worker, byte for byte.
TEST(LanguageModelEngine, StandInsOnSeveralWorkersAnswerCompletionsSentAtOnceAlike) {
  std::vector<std::vector<Reply>> by_modes;
  for (const std::string modes : {"", "workers=4", "workers=4 answer"}) {
    LlmFixture f(modes, modes);
    ASSERT_TRUE(f.apply({language_model("p1", "a.gguf", "alpha")}));
    by_modes.push_back(rt::block_on(f.runtime, [&]() -> rt::Task<std::vector<Reply>> {
      std::vector<rt::JoinHandle<Reply>> calls;
      for (int i = 0; i < 32; ++i) {
        std::string body = i % 2 ? R"({"model":"alpha","stream":true,"messages":[]})" : R"({"model":"alpha"})";
        calls.push_back(rt::spawn(f.runtime, call(f.backend, f.key(), "POST", "/v1/chat/completions", std::move(body))));
      }
      std::vector<Reply> replies;
      for (auto& c : calls) {
        auto r = co_await c.join();
        replies.push_back(r ? std::move(*r) : Reply{});
      }
      co_return replies;
    }()));
  }
  for (std::size_t m = 0; m < by_modes.size(); ++m) {
    for (std::size_t i = 0; i < by_modes[0].size(); ++i) {
      SCOPED_TRACE(testing::Message() << "modes " << m << ", completion " << i);
      EXPECT_EQ(by_modes[m][i].status, 200);
      EXPECT_EQ(by_modes[m][i].body, by_modes[0][i].body);
      EXPECT_TRUE(by_modes[m][i].body.ends_with(i % 2 ? "data: [DONE]\n\n" : "}"));
    }
  }
}

// The proxy passes every completion route to the model's server, which answers each in its own
// dialect, whole and streamed.
TEST(LanguageModelEngine, TheStandInsAnswerEachCompletionRouteInItsOwnDialect) {
  LlmFixture f;
  ASSERT_TRUE(f.apply({language_model("p1", "a.gguf", "alpha")}));
  struct Case {
    const char* path;
    std::string body;
    std::vector<std::string> holds;  // in this order
    std::string ends_with;
  };
  const Case cases[] = {
      {"/v1/responses",
       R"({"model":"alpha","input":"hi"})",
       {R"("object":"response")", R"("status":"completed")",
        R"("type":"output_text","text":"Hello from the fake")", R"("usage":{"input_tokens":8,"output_tokens":4)"},
       "}"},
      {"/v1/responses",
       R"({"model":"alpha","input":"hi","stream":true})",
       {"event: response.created\ndata: {\"type\":\"response.created\"", "event: response.output_text.delta\n",
        R"("delta":"Hello")", R"("delta":" fake")", "event: response.output_text.done\n",
        "event: response.completed\ndata: {\"type\":\"response.completed\""},
       "\n\n"},
      {"/v1/messages",
       R"({"model":"alpha","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})",
       {R"("type":"message")", R"("content":[{"type":"text","text":"Hello from the fake"}])",
        R"("stop_reason":"end_turn")", R"("usage":{"input_tokens":8,"output_tokens":4})"},
       "}"},
      {"/v1/messages",
       R"({"model":"alpha","max_tokens":8,"stream":true,"messages":[]})",
       {"event: message_start\n", "event: content_block_start\n",
        R"("delta":{"type":"text_delta","text":"Hello"})", "event: content_block_stop\n",
        "event: message_delta\n"},
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = rt::block_on(f.runtime, call(f.backend, f.key(), "POST", c.path, c.body));
    EXPECT_EQ(r.status, 200) << r.body;
    std::size_t at = 0;
    for (const std::string& part : c.holds) {
      const std::size_t found = r.body.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << " in " << r.body;
      if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_TRUE(r.body.ends_with(c.ends_with)) << r.body;
    EXPECT_EQ(r.body.find("[DONE]"), std::string::npos) << r.body;
  }
}

// The model server refuses tool schemas as the real one does, measured by bisection: each limit at
// the largest count its grammar compiler takes is answered, one more is refused, on every route
// in its own tool shape, and in a chat completion's reply schema in each of the forms it reads.
TEST(LanguageModelEngine, TheStandInsRefuseToolAndReplySchemasAsTheRealServerDoes) {
  LlmFixture f;
  ASSERT_TRUE(f.apply({language_model("p1", "a.gguf", "alpha")}));
  struct Limit {
    const char* name;
    std::function<std::string(unsigned)> schema;
    unsigned largest_taken;
  };
  auto member = [](const char* key) {
    return
        [key](unsigned n) { return std::string(R"({"type":"string",")") + key + "\":" + std::to_string(n) + "}"; };
  };
  const Limit limits[] = {
      {"maxLength", member("maxLength"), 1999},
      {"minLength", member("minLength"), 1999},
      {"maxItems", [](unsigned n) { return R"({"type":"array","maxItems":)" + std::to_string(n) + "}"; }, 1998},
      {"maxItems over limited items",
       [](unsigned n) {
         return R"({"type":"array","items":{"type":"string","maxLength":8},"maxItems":)" + std::to_string(n) + "}";
       },
       1997},
      {"minItems", [](unsigned n) { return R"({"type":"array","minItems":)" + std::to_string(n) + "}"; }, 2000},
      {"a counted repetition in a pattern",
       [](unsigned n) { return R"({"type":"string","pattern":"^a{0,)" + std::to_string(n) + R"(}$"})"; }, 1999},
  };
  // Each route's body around the property's schema `p`: `head` + p + `tail`.
  struct Route {
    const char* path;
    const char* head;
    const char* tail;
    std::string body(const std::string& p) const { return head + p + tail; }
  };
  const Route routes[] = {
      {"/v1/chat/completions",
       R"({"model":"alpha","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"x":)",
       "}}}}]}"},
      {"/v1/responses",
       R"({"model":"alpha","input":"hi","tools":[{"type":"function","name":"f","parameters":{"type":"object","properties":{"x":)",
       "}}}]}"},
      {"/v1/messages",
       R"({"model":"alpha","max_tokens":8,"messages":[],"tools":[{"name":"f","input_schema":{"type":"object","properties":{"x":)",
       "}}}]}"},
      {"/v1/chat/completions",
       R"({"model":"alpha","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"r","schema":{"type":"object","properties":{"x":)",
       "}}}}}"},
      {"/v1/chat/completions",
       R"({"model":"alpha","messages":[],"response_format":{"type":"json_object","schema":{"type":"object","properties":{"x":)",
       "}}}}"},
      {"/v1/chat/completions",
       R"({"model":"alpha","messages":[],"json_schema":{"type":"object","properties":{"x":)", "}}}"},
  };
  for (const Route& route : routes) {
    for (const Limit& limit : limits) {
      SCOPED_TRACE(std::string(route.path) + ", " + limit.name + ", " + route.body("{}"));
      const Reply taken = rt::block_on(
          f.runtime, call(f.backend, f.key(), "POST", route.path, route.body(limit.schema(limit.largest_taken))));
      EXPECT_EQ(taken.status, 200) << taken.body;
      const Reply refused = rt::block_on(f.runtime, call(f.backend, f.key(), "POST", route.path,
                                                         route.body(limit.schema(limit.largest_taken + 1))));
      EXPECT_EQ(refused.status, 400) << refused.body;
      EXPECT_NE(refused.body.find(R"("message":"Failed to initialize samplers: failed to parse grammar")"),
                std::string::npos)
          << refused.body;
    }
  }
}

TEST(LanguageModelEngine, AProxyThatEndsAsItStartsGivesItsLastLogLine) {
  LlmFixture f("exit_early", "", false, true);
  // Its three seconds to answer pass only once it is gone, however slowly it runs here.
  auto r = f.apply({language_model("p1", "a.gguf", "alpha")}, [&] { return f.proxy_ended(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "llama-swap stopped as it started: fatal: " + std::string(293, 'x'));
  EXPECT_FALSE(f.engine->is_running());
}

TEST(LanguageModelEngine, AnotherProgramOnTheBackendPortIsRefusedAndNoted) {
  for (const char* mode : {"foreign", "foreign_big401"}) {
    LlmFixture f(mode);
    auto r = f.apply({language_model("p1", "a.gguf", "alpha")});
    ASSERT_FALSE(r) << mode;
    const std::string text =
        "another program answers on port " + std::to_string(f.backend) + ", where Vurn's model engine should run";
    EXPECT_EQ(r.error().text(), text) << mode;
    EXPECT_EQ(f.engines->backend().read_backend_port_note(), std::optional(text));
    EXPECT_FALSE(f.engine->is_running());
    for (pid_t pid : vurn_test::fake_engine_pids(llm::swap_program(f.root))) EXPECT_FALSE(vurn_test::process_alive(pid));
  }
}

TEST(LanguageModelEngine, ReadinessGivesUpAfterThreeSecondsOfFiftyMillisecondPolls) {
  rt::Runtime runtime;
  rt::ManualClock clock;
  vlog::Capture cap;
  const vurn_test::ClosedPort closed;  // nothing listens
  const std::uint16_t port = closed.port();
  // The coroutine's lambda outlives the task.
  auto check = [&]() -> rt::Task<llm::Readiness> {
    http::ClientOptions o;
    o.proxies_from_env = false;
    http::Client client(co_await boost::asio::this_coro::executor, vurn_core::runtime::Clock::system(), o);
    co_return co_await llm::check_readiness(client, clock, port, "key");
  };
  auto task = rt::spawn(runtime, check());
  int polls = 0;
  while (!task.is_finished()) {
    if (!clock.wait_for_sleepers(1, 5ms)) continue;
    ++polls;
    clock.advance(50ms);
  }
  EXPECT_EQ(polls, 60);  // attempts at 0, 50, ..., 3000 ms; none after the 3 s
  EXPECT_EQ(cap.count(vlog::Level::Debug, "llama-swap not answering yet"), 1u);
  auto r = rt::block_on(runtime, [&]() -> rt::Task<llm::Readiness> { co_return *co_await task.join(); }());
  EXPECT_EQ(r, llm::Readiness::NotAnswering);
}

TEST(LanguageModelEngine, ASlowProxyStillRunningCountsAsStarted) {
  // The proxy runs but listens only when the test lets it, which it does after the readiness
  // limit has passed on the manual clock: however slow the machine, it never answers in time.
  LlmFixture f("listen_gate", "", false, true);
  vlog::Capture cap;
  const auto start = f.manual.now();
  ASSERT_TRUE(f.apply({language_model("p1", "a.gguf", "alpha")}));
  EXPECT_GE(f.manual.now() - start, 3s);
  EXPECT_TRUE(f.engine->is_running());
  EXPECT_EQ(cap.count(vlog::Level::Debug, "llama-swap not answering yet"), 1u);

  // The proxy left running is the one that then serves on the backend port, not started again.
  vurn_test::open_listen_gate(llm::swap_program(f.root));
  EXPECT_TRUE(vurn_test::eventually([&] {
    return rt::block_on(f.runtime, call(f.backend, f.key(), "GET", "/running", std::nullopt, false)).status == 401;
  }));
  EXPECT_TRUE(f.engine->is_running());
  EXPECT_EQ(vurn_test::fake_engine_runs(llm::swap_program(f.root)).size(), 1u);
}

TEST(LanguageModelEngine, AStubbornProxyAndItsGrandchildAreKilledAfterTheGrace) {
  LlmFixture f("ignore_term grandchild", "", false, true);
  vlog::Capture cap;
  ASSERT_TRUE(f.apply({language_model("p1", "a.gguf", "alpha")}));
  // The readiness polls run on the manual clock, so the start can count before the program has
  // even noted its run.
  ASSERT_TRUE(vurn_test::wait_for_runs(llm::swap_program(f.root), 1));
  const auto proxies = vurn_test::fake_engine_pids(llm::swap_program(f.root));
  ASSERT_EQ(proxies.size(), 1u);
  const pid_t proxy = proxies[0];
  pid_t grandchild = -1;
  ASSERT_TRUE(vurn_test::eventually([&] {
    std::ifstream(llm::swap_program(f.root).string() + ".grandchild") >> grandchild;
    return grandchild > 0;
  }));
  ASSERT_TRUE(vurn_test::process_alive(grandchild));
  const auto start = f.manual.now();
  f.pumped(f.engine->stop());
  EXPECT_GE(f.manual.now() - start, 5s);
  EXPECT_EQ(cap.count(vlog::Level::Warn, "sidecar didn't exit when asked; killing it"), 1u);
  EXPECT_FALSE(vurn_test::process_alive(proxy));
  EXPECT_TRUE(vurn_test::eventually([&] { return !vurn_test::process_alive(grandchild); }));
}

TEST(LanguageModelEngine, LeftoverEngineProcessesAreEndedBeforeAStart) {
  LlmFixture f;
  vlog::Capture cap;
  vurn_test::put(f.root / "old.json", R"({"models":{}})");
  rt::ChildCommand cmd;
  cmd.program = llm::swap_program(f.root).string();
  cmd.args = {"--config", (f.root / "old.json").string(), "--listen",
              "127.0.0.1:" + std::to_string(vurn_test::free_port_run(1))};
  auto leftover = rt::spawn_child(cmd);
  ASSERT_TRUE(leftover);
  ASSERT_TRUE(vurn_test::wait_for_runs(llm::swap_program(f.root), 1));
  ASSERT_TRUE(f.apply({language_model("p1", "a.gguf", "alpha")}));
  auto warns = cap.at(vlog::Level::Warn, "ended engine processes an earlier llama-swap or Vurn left running");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(*warns[0].field("ended"), "1");
  auto status = leftover->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(f.engine->is_running());
}

TEST(LanguageModelEngine, NoRandomSourceMeansNoUnguardedStart) {
  LlmFixture f;
  vlog::Capture cap;
  *f.random_fails = true;
  auto r = f.apply({language_model("p1", "a.gguf", "alpha")});
  *f.random_fails = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(cap.count(vlog::Level::Error, "no random source for the engines' key"), 1u);
  EXPECT_FALSE(f.engine->is_running());
  EXPECT_TRUE(vurn_test::fake_engine_runs(llm::swap_program(f.root)).empty());

  auto key = f.engines->engine_key();
  ASSERT_TRUE(key) << "a later call tries again";
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*f.engines->engine_key(), *key);  // one key per engine context
}

TEST(LanguageModelEngine, FolderModelsAreLeftOutAndAnEmptyListStops) {
  LlmFixture f;
  vlog::Capture cap;
  vurn_test::put(f.root / "models" / "mlx" / "config.json", "{}");
  std::vector<d::Pipeline> mlx = {language_model("p9", "mlx", "apple")};
  ASSERT_TRUE(f.apply(mlx));
  EXPECT_TRUE(f.engine->is_idle());
  EXPECT_FALSE(f.engine->is_running());
  auto h = f.engine->health(refs(mlx));
  EXPECT_TRUE(h.models.empty());
  EXPECT_EQ(h.left_out.at("apple"), "an MLX model serves only on Apple silicon Macs");

  std::vector<d::Pipeline> one = {language_model("p1", "a.gguf", "alpha")};
  ASSERT_TRUE(f.apply(one));
  EXPECT_FALSE(f.engine->is_idle());
  ASSERT_TRUE(f.apply({}));
  ASSERT_TRUE(f.apply({}));
  EXPECT_EQ(cap.count(vlog::Level::Info, "nothing left to serve; llama-swap stopped"), 1u);
  EXPECT_FALSE(f.engine->is_running());
  EXPECT_FALSE(f.engine->is_idle());
  EXPECT_FALSE(f.engine->is_degraded());
  EXPECT_EQ(f.engine->health(refs(one)).build, std::optional<std::string>("cpu"));
}

TEST(LanguageModelEngine, LoadAheadStartsTheModelAndReportsAPortClash) {
  // The test takes the model's port once the engine has chosen it; a parallel test's program that
  // took it first (their runs of ports met) makes it set up again on other ports.
  std::unique_ptr<LlmFixture> fixture;
  std::unique_ptr<PortHold> hold;
  for (int attempt = 0; attempt < 5 && !(hold && hold->held()); ++attempt) {
    hold.reset();
    fixture = std::make_unique<LlmFixture>("", "bind_fail");
    EXPECT_FALSE(fixture->engine->load_ahead("alpha"));  // not running: no job, no request
    ASSERT_TRUE(fixture->apply({language_model("p1", "a.gguf", "team/alpha")}));
    hold = std::make_unique<PortHold>(configured_port(fixture->root, "team/alpha"));
  }
  LlmFixture& f = *fixture;
  const PortHold& clash = *hold;
  ASSERT_TRUE(clash.held());
  auto job = f.engine->load_ahead("team/alpha");
  ASSERT_TRUE(job);
  ASSERT_TRUE(rt::block_on(f.runtime, std::move(*job)));  // a 500 still ends in success
  auto ev = f.next_event();
  ASSERT_TRUE(ev);
  auto* failed = std::get_if<EngineEvent::ModelFailed>(&ev->kind);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->alias, "team/alpha");
  EXPECT_EQ(failed->error,
            "Another program was using port " + std::to_string(clash.port()) + ", which this model's server needs");
}

// The proxy takes a second key, the start key, which the configuration holds (never the engine
// key itself); a load-ahead starts the model with it alone, after which the proxy refuses that key
// and takes the new one in the configuration, while the engine key and the started server stay.
TEST(LanguageModelEngine, AStartCarriesTheStartKeyWhichIsReplacedOnceAnswered) {
  LlmFixture f;
  vlog::Capture cap;
  ASSERT_TRUE(f.apply({language_model("p1", "a.gguf", "alpha")}));
  const auto start_key = [&] { return llm::config::start_key_on_disk(f.root).value_or(""); };
  const std::string spent = start_key();
  ASSERT_EQ(spent.size(), 64u);
  EXPECT_NE(spent, f.key());
  EXPECT_EQ(vurn_test::slurp(llm::config::swap_config_path(f.root)).find(f.key()), std::string::npos);
  const auto status = [&](const std::string& key) {
    return rt::block_on(f.runtime, call(f.backend, key, "GET", "/running", std::nullopt)).status;
  };
  EXPECT_EQ(status(spent), 200);

  auto job = f.engine->load_ahead("alpha");
  ASSERT_TRUE(job);
  ASSERT_TRUE(rt::block_on(f.runtime, std::move(*job)));
  const std::string fresh = start_key();
  ASSERT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, spent);
  EXPECT_EQ(status(spent), 401) << "the spent start key no longer opens the proxy";
  EXPECT_EQ(status(fresh), 200);
  EXPECT_EQ(status(f.key()), 200);
  const auto servers = vurn_test::fake_engine_pids(llm::model_server_program(f.root));
  EXPECT_EQ(std::count_if(servers.begin(), servers.end(), vurn_test::process_alive), 1)
      << "the reload keeps the started server";
  EXPECT_EQ(cap.count(vlog::Level::Info,
                      "a model server's start key was passed on to whatever listened on the model's port before "
                      "Vurn could see its own server there; the model engine takes a new one"),
            1u);
}

TEST(LanguageModelEngine, TheWatcherReportsStatesAndTheStopForgetsThem) {
  LlmFixture f("tools", "", true);
  ASSERT_TRUE(f.apply({language_model("p1", "a.gguf", "alpha")}));
  auto job = f.engine->load_ahead("alpha");
  ASSERT_TRUE(job);
  ASSERT_TRUE(rt::block_on(f.runtime, std::move(*job)));
  bool ready = false, partly = false, tools = false;
  for (int i = 0; i < 20 && !(ready && partly && tools); ++i) {
    auto ev = f.next_event();
    if (!ev) break;
    if (auto* s = std::get_if<EngineEvent::ModelStates>(&ev->kind)) {
      for (auto& [alias, state] : s->states)
        if (alias == "alpha" && state == vurn_core::engines::EngineModelState::Ready) ready = true;
    } else if (auto* p = std::get_if<EngineEvent::PartlyOnCpu>(&ev->kind)) {
      EXPECT_EQ(p->alias, "alpha");
      EXPECT_EQ(p->on_gpu, 20u);
      EXPECT_EQ(p->total, 33u);
      partly = true;
    } else if (auto* t = std::get_if<EngineEvent::ModelTools>(&ev->kind)) {
      EXPECT_TRUE(t->tools);
      tools = true;
    }
  }
  EXPECT_TRUE(ready);
  EXPECT_TRUE(partly);
  EXPECT_TRUE(tools);
  f.pumped(f.engine->stop());
  bool lost = false;
  for (int i = 0; i < 10 && !lost; ++i) {
    auto ev = f.next_event();
    if (!ev) break;
    lost = std::holds_alternative<EngineEvent::StreamLost>(ev->kind);
  }
  EXPECT_TRUE(lost);
}

TEST(LanguageModelEngine, ModelsAlreadyServedStayOutOfTheResidentSetUnlessAllFit) {
  for (bool all_fit : {false, true}) {
    LlmFixture f;
    f.engine = nullptr;
    auto [tx, rx] = rt::channel<EngineEvent>(64);
    f.events = std::move(rx);
    llm::LlmEngineOptions o;
    o.choose_build = [](std::filesystem::path, std::shared_ptr<http::Client>)
        -> rt::Task<Result<std::optional<std::string>, CoreError>> { co_return std::optional<std::string>(); };
    o.watch = false;
    o.engines = f.engines;
    o.capacity_probe = [all_fit](const llm::CapacityInput& in) {
      llm::Capacity c;
      for (const auto* list : {&in.fresh, &in.served})
        for (const auto& p : *list) c.models.push_back({p.pipeline_id(), d::serving_alias(p), 8192, 1u << 30});
      c.settings["p1"].keep_loaded = true;
      c.resident_capacity = 3;
      c.all_fit = all_fit;
      return c;
    };
    f.engine = std::make_unique<llm::LanguageModelEngine>(std::move(tx), rt::Clock::system(), std::move(o));
    f.engine->set_served_pipelines({"p1"});
    std::vector<d::Pipeline> ps = {language_model("p1", "a.gguf", "alpha"), language_model("p2", "b.gguf", "beta"),
                                   language_model("p3", "c.gguf", "gamma")};
    ASSERT_TRUE(f.apply(ps));
    const std::string text = vurn_test::slurp(llm::config::swap_config_path(f.root));
    EXPECT_EQ(text.find("\"resident\": \"m0 & m1 & m2\"") != std::string::npos, all_fit) << all_fit;
    EXPECT_EQ(text.find("\"preload\"") != std::string::npos, all_fit) << all_fit;
    EXPECT_NE(text.find("--ctx-size 8192"), std::string::npos);
    auto h = f.engine->health(refs(ps));
    EXPECT_EQ(h.contexts.at("beta"), 8192u);
    EXPECT_EQ(h.budgets.at("gamma"), 1u << 30);
    EXPECT_EQ(f.engines->served_model_context("alpha"), std::optional<std::uint32_t>(8192));
  }
}

TEST(LanguageModelEngine, AliasesArePercentEncodedAsOnePathSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"alpha", "alpha"}, {"team/alpha", "team%2Falpha"}, {"a b?c#", "a%20b%3Fc%23"},
      {"..", "%2E%2E"}, {".", "%2E"}, {"a..b", "a..b"}, {"~x_y-z.1", "~x_y-z.1"}, {"\xC3\xA9", "%C3%A9"}, {"%2F", "%252F"}};
  for (auto [alias, encoded] : cases) EXPECT_EQ(llm::encode_path_segment(alias), encoded) << alias;
}
