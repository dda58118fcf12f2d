// The coding apps end to end through the running agent: its own registry over a home with the
// stand-ins for `codex` and `claude` on PATH, two models served by a stand-in engine behind the
// serving proxy, Codex and Claude Code connected through the engine. Codex's status line says
// "Settings saved" until a request with Codex's User-Agent goes through the proxy, then
// "Connected"; a request to the gateway at Claude Code's ANTHROPIC_BASE_URL with its placeholder
// token reaches the engine, and Claude's line turns "Connected" too.

#include "core/connect/app_text.hpp"
#include "core/connect/apps/claude_code/claude_code.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/statuses.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"
#include "core/connect/user_apps.hpp"
#include "core/foundation/root.hpp"
#include "core/http/client.hpp"
#include "core/lifecycle/model_files.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/raw_http.hpp"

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
  std::uint16_t port = free_port();
  std::uint16_t gateway_port = free_port();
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

}  // namespace
