// The coding apps end to end through the running agent: its own registry over a home with the
// stand-ins for `codex` and `claude` on PATH, two models served by a stand-in engine behind the
// serving proxy, Codex and Claude Code connected through the engine. Codex's status line says
// "Settings saved" until a request with Codex's User-Agent goes through the proxy, then
// "Connected"; a request to the gateway at Claude Code's ANTHROPIC_BASE_URL with its placeholder
// token reaches the engine, and Claude's line turns "Connected" too. Disconnecting Claude Code
// stops the gateway without cutting its requests under way.

#include "core/connect/app_text.hpp"
#include "core/connect/apps/claude_code/claude_code.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/statuses.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"
#include "core/connect/user_apps.hpp"
#include "core/connect/waiting.hpp"
#include "core/foundation/root.hpp"
#include "core/http/client.hpp"
#include "core/lifecycle/model_files.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/held_connection.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/squatter.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
namespace cn = vurn_core::connect;
namespace http = vurn_core::http;
namespace json = vurn_core::json;

// A POST with the given headers; status and body (0 when nothing answered).
rt::Task<std::pair<int, std::string>> post(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                           std::string body) {
  http::ClientOptions o;
  o.proxies_from_env = false;
  http::Client client(co_await boost::asio::this_coro::executor, vurn_core::runtime::Clock::system(), o);
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.set("Content-Type", "application/json");
  for (auto& [k, v] : headers) req.headers.set(k, v);
  req.body = std::move(body);
  req.total_timeout = 10s;
  auto r = co_await client.send(std::move(req));
  if (!r) co_return std::pair(0, std::string());
  auto text = co_await r->read_all(1 << 20);
  co_return std::pair(r->status(), text ? *text : "");
}

cn::OfferedModel served_model(std::string name, std::uint32_t context) {
  cn::OfferedModel m;
  m.name = std::move(name);
  m.context = context;
  m.tools = true;
  return m;
}

struct AppsEndToEnd : AgentHarness {
  rt::Runtime peers{rt::RuntimeOptions{1, 0}};
  FakeProvider engine{peers.executor()};
  // Named in the apps' settings before the agent starts.
  std::uint16_t port = free_port_run(1);
  std::uint16_t gateway_port = free_port_run(1);
  FakeApps apps;
  std::filesystem::path connect_dir = cn::connect_state_dir(root());
  std::vector<cn::OfferedModel> served{served_model("qwen", 65536), served_model("llama", 32768)};
  // The registry the command line would build over the same folders, on real time: the apps'
  // programs run on it.
  cn::ProcessInspector inspector{apps.host(), rt::Clock::system()};
  cn::EngineState cli_engine{rt::Clock::system()};
  cn::Registry registry;

  AppsEndToEnd() {
    deps.serving_proxy = true;
    settings.serve_port = port;
    settings.claude_gateway_port = gateway_port;
    settings.llm_backend_port = engine.port();
    settings.llm_backend_port_fixed = true;
    user_dirs = apps.dirs();
    apps.codex_answers(R"({"models": [{"slug": "gpt-5", "visibility": "list", "base_instructions": "Be brief.",
                                       "experimental_supported_tools": []}]})",
                       true);
    apps.claude_answers("[]");
    cn::AppsSetup setup;
    setup.dirs = user_dirs;
    setup.api_base = "http://127.0.0.1:" + std::to_string(port);
    setup.gateway_port = gateway_port;
    setup.connect_dir = connect_dir;
    registry = cn::apps_registry(setup, inspector, rt::Clock::system(), cli_engine);
    write_session(session());
    namespace d = vurn_core::state::desired;
    d::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "qwen.gguf", "qwen"), false, false});
    desired.pipelines.push_back({language_model("p2", "llama.gguf", "llama"), false, false});
    EXPECT_TRUE(d::save_desired_state(desired, root()));
    for (const char* model : {"qwen.gguf", "llama.gguf"}) {
      put(vurn_core::models_dir(root()) / model, std::string(4096, 'x'));
      EXPECT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(root()) / model));
    }
  }
  std::pair<int, std::string> ask(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                  std::string body) {
    return rt::block_on(peers, post(std::move(url), std::move(headers), std::move(body)));
  }
  // Claude Code's gateway address, token and model as its settings name them.
  struct ClaudeSettings {
    std::string base, token, model;
  };
  ClaudeSettings claude_settings() {
    auto settings = json::parse(slurp(apps.home() / ".claude" / "settings.json"));
    EXPECT_TRUE(settings);
    if (!settings) return {};
    auto at = [&](const char* name) { return cn::string_at(*settings, {"env", name}).value_or(""); };
    return {at("ANTHROPIC_BASE_URL"), at("ANTHROPIC_AUTH_TOKEN"), at("ANTHROPIC_DEFAULT_MODEL")};
  }
  std::string status_of(const std::string& app) {
    auto listed = cn::list_connected_apps(connect_dir);
    for (const auto& line : cn::list_app_statuses(registry, root(), cli_engine.used, listed ? *listed : std::vector<cn::ConnectedApp>{},
                                                  &served, {}))
      if (line.integration->id() == app) return line.status;
    return "(none)";
  }
};

TEST(AppsEndToEnd, RequestsFromCodexAndClaudeCodeTurnTheirStatusLinesConnected) {
  AppsEndToEnd h;
  for (const char* app : {"codex", "claude"}) {
    auto connected = cn::connect_app({}, *h.registry.find(app), h.connect_dir, h.cli_engine.used, h.served, {});
    ASSERT_TRUE(connected) << app << ": " << connected.error().text();
  }
  EXPECT_EQ(h.status_of("codex"), "Settings saved · qwen");
  EXPECT_EQ(h.status_of("claude").rfind("Settings saved", 0), 0u) << h.status_of("claude");
  h.start();
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return raw_http_exchange(h.port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\nConnection: close\r\n\r\n")
               .rfind("HTTP/1.1 200", 0) == 0;
  })) << "the proxy listens";

  // Codex's request, to the base address its config.toml names, in the Responses dialect it is
  // set to speak.
  const std::string config = slurp(h.apps.home() / ".codex" / "config.toml");
  ASSERT_NE(config.find("base_url = \"http://127.0.0.1:" + std::to_string(h.port) + "/v1\""), std::string::npos)
      << config;
  FakeReply reply;
  reply.chunks = {R"({"id":"resp_1","object":"response","status":"completed","model":"qwen","output":[]})"};
  h.engine.script({reply});
  const auto asked = h.ask("http://127.0.0.1:" + std::to_string(h.port) + "/v1/responses",
                           {{"User-Agent", "codex_cli_rs/0.50.0 (Debian 12; x86_64)"}},
                           R"({"model":"qwen","input":"hello"})");
  ASSERT_EQ(asked.first, 200) << asked.second;
  ASSERT_EQ(h.engine.request_count(), 1u);
  EXPECT_NE(h.engine.requests()[0].body.find("\"qwen\""), std::string::npos) << h.engine.requests()[0].body;
  ASSERT_TRUE(eventually([&] { return h.cli_engine.used.was_used(h.connect_dir, "codex"); }));
  EXPECT_EQ(h.status_of("codex"), "Connected · qwen");

  // Claude Code's request, to the gateway its settings name, with their token.
  auto settings = json::parse(slurp(h.apps.home() / ".claude" / "settings.json"));
  ASSERT_TRUE(settings);
  const auto base = cn::string_at(*settings, {"env", "ANTHROPIC_BASE_URL"});
  const auto token = cn::string_at(*settings, {"env", "ANTHROPIC_AUTH_TOKEN"});
  const auto model = cn::string_at(*settings, {"env", "ANTHROPIC_DEFAULT_MODEL"});
  ASSERT_TRUE(base && token && model);
  EXPECT_EQ(*base, "http://127.0.0.1:" + std::to_string(h.gateway_port));
  EXPECT_EQ(*token, cn::apps::claude_desktop::kClaudeGatewayPlaceholderKey);
  const std::string message = R"({"id":"msg_1","type":"message","role":"assistant","model":"qwen",)"
                              R"("content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn"})";
  const std::string body =
      R"({"model":")" + *model + R"(","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  std::pair<int, std::string> answer;
  // The gateway starts with the round after the agent saw a connected Claude app, and knows the
  // served models once a telemetry round offered them.
  ASSERT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    h.engine.script({FakeReply{.chunks = {message}}});
    answer = h.ask(*base + "/v1/messages",
                   {{"Authorization", "Bearer " + *token}, {"anthropic-version", "2023-06-01"},
                    {"User-Agent", "claude-cli/2.1.31 (external, cli)"}},
                   body);
    return answer.first == 200;
  })) << answer.first << " " << answer.second;
  EXPECT_EQ(answer.second, message);
  const auto seen = h.engine.requests().back();
  EXPECT_EQ(seen.target, "/v1/messages");
  EXPECT_NE(seen.body.find("\"model\":\"qwen\""), std::string::npos) << seen.body;
  ASSERT_TRUE(eventually([&] { return h.cli_engine.used.was_used(h.connect_dir, "claude"); }));
  EXPECT_EQ(h.status_of("claude").rfind("Connected", 0), 0u) << h.status_of("claude");
  EXPECT_TRUE(h.stop());
}

// Claude Code is disconnected while a request of its own is still being sent and a reply streams
// to it: the gateway stops listening at the agent's next round, and both requests are answered to
// their end, each connection closing after its reply.
TEST(AppsEndToEnd, ClaudeCodesRequestsUnderWayCompleteAcrossItsDisconnect) {
  AppsEndToEnd h;
  ASSERT_TRUE(cn::connect_app({}, *h.registry.find("claude"), h.connect_dir, h.cli_engine.used, h.served, {}));
  h.start();
  const auto claude = h.claude_settings();
  ASSERT_EQ(claude.base, "http://127.0.0.1:" + std::to_string(h.gateway_port));
  const std::string message = R"({"id":"msg_1","type":"message","role":"assistant","model":"qwen",)"
                              R"("content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn"})";
  auto request = [&](bool stream, std::size_t body_part) {
    const std::string body = R"({"model":")" + claude.model + R"(","max_tokens":16,"stream":)" +
                             (stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":"hi"}]})";
    const std::string head = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.gateway_port) +
                             "\r\nAuthorization: Bearer " + claude.token +
                             "\r\nanthropic-version: 2023-06-01\r\nUser-Agent: claude-cli/2.1.31 (external, cli)"
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    return std::pair(head + body.substr(0, body_part), body.substr(std::min(body_part, body.size())));
  };
  // The gateway runs from the round after the agent saw Claude Code connected, and serves once a
  // telemetry round offered the models.
  h.engine.script({FakeReply{.chunks = {message}}});
  ASSERT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    HeldConnection probe(h.gateway_port);
    const auto [whole, rest] = request(false, std::string::npos);
    return probe.send(whole) && probe.read_until(message);
  }));

  const std::string first = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n";
  const std::string last = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  FakeReply stream;
  stream.streamed = true;
  stream.content_type = "text/event-stream";
  stream.chunks = {first, last};
  stream.hold_chunks = true;
  h.engine.script({stream, FakeReply{.chunks = {message}}});
  const std::size_t before = h.engine.request_count();
  HeldConnection streaming(h.gateway_port);
  ASSERT_TRUE(streaming.send(request(true, std::string::npos).first));
  ASSERT_TRUE(streaming.read_until(first)) << streaming.got;
  HeldConnection half_sent(h.gateway_port);
  const auto [begun, rest] = request(false, 20);
  ASSERT_TRUE(half_sent.send(begun));

  auto disconnected =
      cn::run_disconnect({}, *h.registry.find("claude"), h.connect_dir, h.cli_engine.used, std::nullopt, false);
  ASSERT_TRUE(disconnected) << disconnected.error().text();
  ASSERT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    return raw_http_exchange(h.gateway_port, "GET /v1/models HTTP/1.1\r\nConnection: close\r\n\r\n", 1).empty();
  })) << "the gateway stops listening";

  ASSERT_TRUE(half_sent.send(rest));
  EXPECT_TRUE(half_sent.read_to_end()) << "closed after its reply";
  EXPECT_TRUE(half_sent.got.starts_with("HTTP/1.1 200")) << half_sent.got;
  EXPECT_NE(half_sent.got.find(message), std::string::npos) << half_sent.got;
  h.engine.release();
  EXPECT_TRUE(streaming.read_to_end()) << "closed after its reply";
  EXPECT_NE(streaming.got.find(last), std::string::npos) << streaming.got;
  EXPECT_NE(streaming.got.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream's end: " << streaming.got;
  EXPECT_EQ(h.engine.request_count(), before + 2);
  EXPECT_TRUE(h.stop());
}

// Whether an app's file names 127.0.0.1 at `port`.
bool names_port(const std::filesystem::path& file, std::uint16_t port) {
  return std::filesystem::exists(file) &&
         slurp(file).find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
}

// Another account holds a port the apps were given when the agent starts: the apps are taken off
// it as soon as the start's bind finds that, neither after the tries a port held by this account
// gets (the clock never moves here) nor once the engine runs the models (it never does here): off
// the serving port every app, off the Claude gateway's the Claude app alone.
TEST(AppsEndToEnd, AppsAreTakenOffAPortAnotherAccountHoldsAsSoonAsTheStartFindsIt) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  for (const bool serve_port : {true, false}) {
    SCOPED_TRACE(serve_port ? "the serving port" : "the Claude gateway's port");
    AppsEndToEnd h;
    for (const char* app : {"codex", "claude"}) {
      auto connected = cn::connect_app({}, *h.registry.find(app), h.connect_dir, h.cli_engine.used, h.served, {});
      ASSERT_TRUE(connected) << app << ": " << connected.error().text();
    }
    const auto codex = h.apps.home() / ".codex" / "config.toml";
    const auto claude = h.apps.home() / ".claude" / "settings.json";
    ASSERT_TRUE(names_port(codex, h.port) && names_port(claude, h.gateway_port));
    const std::uint16_t held = serve_port ? h.port : h.gateway_port;
    Squatter squatter(held, h.root() / "squatter.log");
    ASSERT_TRUE(squatter.listening());
    h.start();
    EXPECT_TRUE(eventually(
        [&] { return !names_port(claude, h.gateway_port) && !(serve_port && names_port(codex, h.port)); },
        std::chrono::seconds(20)))
        << slurp(claude) << slurp(codex);
    if (serve_port) {
      EXPECT_EQ(h.status().serve_problem, "port " + std::to_string(held) +
                                              " was held by another program when Tessaryn Vurn started; restart "
                                              "Tessaryn Vurn to serve there");
    } else {
      EXPECT_TRUE(names_port(codex, h.port)) << "Codex is served as ever";
    }
    EXPECT_EQ(squatter.received(), "");
    EXPECT_TRUE(squatter.holds()) << "the other account let the port go while the agent was judged";
    EXPECT_TRUE(h.stop());
  }
}

// With the serving port left to the system (port 0), what the running agent writes into the apps'
// files names the port its serving proxy holds: Codex, put back while nothing served and ticked
// again once the engine runs the models, and OpenCode, whose connect waited for a model.
TEST(AppsEndToEnd, TheAppsTheAgentWritesNameThePortTheSystemPicked) {
  AppsEndToEnd h;
  h.settings.serve_port = 0;
  h.apps.opencode_answers("1.2.3");
  ASSERT_TRUE(cn::connect_app({}, *h.registry.find("codex"), h.connect_dir, h.cli_engine.used, h.served, {}));
  ASSERT_TRUE(cn::sync_apps_with_serving({}, h.registry, h.connect_dir, h.cli_engine.unticked, {}));
  ASSERT_FALSE(std::filesystem::exists(h.apps.home() / ".codex" / "config.toml")) << "Codex is put back";
  ASSERT_TRUE(
      cn::record_pending_change({}, h.connect_dir, h.deps.app_upkeep.engine->changes,
                                cn::new_pending("opencode", cn::PendingChange::connect(std::nullopt), h.clock)));
  h.start();
  const std::uint16_t held = h.held_serve_port();
  ASSERT_NE(held, 0) << "the serving proxy holds a port";
  for (const char* model : {"qwen", "llama"}) {
    namespace en = vurn_core::engines;
    h.engine_event(en::EngineEvent{en::EngineEvent::ModelStates{{{model, en::EngineModelState::Ready}}}});
  }
  h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{
      {vc::engines::EngineHealth{.kind = "llm", .running = true, .models = {"qwen", "llama"}}}}});
  const std::string base = "http://127.0.0.1:" + std::to_string(held) + "/v1";
  const auto codex = h.apps.home() / ".codex" / "config.toml";
  const auto opencode = h.apps.home() / ".config" / "opencode" / "opencode.json";
  ASSERT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    return std::filesystem::exists(codex) && std::filesystem::exists(opencode) &&
           cn::read_pending_changes(h.connect_dir).empty();
  })) << "Codex ticked again and OpenCode connected";
  EXPECT_NE(slurp(codex).find("base_url = \"" + base + "\""), std::string::npos) << slurp(codex);
  EXPECT_NE(slurp(opencode).find("\"baseURL\": \"" + base + "\""), std::string::npos) << slurp(opencode);
  EXPECT_TRUE(h.stop());
}

}  // namespace
