// Forwarding through a listening proxy: local, peer and cloud destinations with the right
// credentials (never the client's own), streamed replies passed on as they come, attempts across
// a plan with failing and held-off destinations, and the replies when nothing answers.

#include "tests/serve/fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/engines/context.hpp"
#include "core/foundation/log.hpp"
#include "core/routing/describe.hpp"
#include "core/serve/admission.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

namespace serve_test {
namespace {

using vurn_test::chat_stream_reply;
using vurn_test::error_reply_of;
using vurn_test::FakeReply;

class Forwarding : public ServeTest {
 protected:
  // Sends a request head and `body` over a plain socket and gives the reply's body; the clock
  // moves by `step` while the reply has not come.
  std::string raw_reply(const std::string& path, const std::string& head_fields, const std::string& body,
                        runtime::Duration step = runtime::Duration::zero()) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), proxy.port});
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                             head_fields + "\r\n";
    asio::write(s, asio::buffer(head + body));
    timeval tv{0, 5000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (int i = 0; i < 4000; ++i) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        auto end = got.find("\r\n\r\n");
        auto cl = got.find("Content-Length: ");
        if (cl == std::string::npos) cl = got.find("content-length: ");
        if (end != std::string::npos && cl != std::string::npos) {
          const std::size_t len = std::stoul(got.substr(cl + 16));
          if (got.size() >= end + 4 + len) return got.substr(end + 4, len);
        }
        continue;
      }
      if (n == 0) break;
      if (step.count() > 0) clock.advance(step);
    }
    ADD_FAILURE() << "no whole reply: " << got;
    return got;
  }
  Forwarding() {
    auto state = std::make_shared<serve::ServingState>();
    state->models = {{"m1", "Model One", std::nullopt}};
    state->model_names = {{"m1", "Llama 3 (8B) 100%"}};
    proxy.ctx->admission.serving_state.store(state);
  }
  static Send chat(std::string body = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})") {
    Send s;
    s.body = std::move(body);
    s.headers.add("Authorization", "Bearer client-secret");
    return s;
  }
  static std::optional<std::string> header_of(const vurn_test::SeenRequest& r, std::string_view name) {
    auto v = r.headers.get(name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
};

TEST_F(Forwarding, LocalEngineGetsTheEngineKeyAndTheRouteHeadersTellWhoAnswered) {
  route(std::string(R"("default":)") + kDevice);
  engine.script({FakeReply{.chunks = {R"({"id":"r1","choices":[]})"}}});
  Got g = send(chat());
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.body, R"({"id":"r1","choices":[]})");
  EXPECT_EQ(g.header("content-type"), "application/json");
  EXPECT_EQ(g.header("x-tessaryn-destination"), "local");
  EXPECT_EQ(g.header("x-tessaryn-model"), "m1");
  EXPECT_EQ(g.header("x-tessaryn-name"), "Llama 3 (8B) 100%25");
  EXPECT_EQ(g.header("x-tessaryn-step"), "1");
  EXPECT_EQ(g.header("Vary"), "Origin");
  ASSERT_EQ(engine.request_count(), 1u);
  const auto seen = engine.requests()[0];
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(header_of(seen, "Authorization"), "Bearer engine-key-1");
  EXPECT_EQ(seen.body, R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");  // byte for byte
}

// The local step follows the engine's endpoint as the engines publish it: the port it runs on
// when it had to move, and why it cannot run.
TEST_F(Forwarding, TheLocalStepFollowsTheEnginesEndpoint) {
  const vurn_test::ClosedPort nothing_there;  // the engine's configured port, where none answers
  const std::uint16_t configured = nothing_there.port();
  proxy.ctx->engine.configured_port = configured;
  vurn_core::engines::EngineContextOptions options;
  options.ports = {.backend_port = configured, .backend_port_fixed = true};
  auto engines = std::make_shared<vurn_core::engines::EngineContext>(clock, std::move(options));
  proxy.ctx->engine.endpoint = engines->backend().subscribe();
  keys.llm_port = configured;
  route(std::string(R"("default":)") + kDevice);

  engines->backend().set_backend_port_note("another program answers on port 1, where Vurn's model engine should run");
  vurn_core::log::Capture cap;
  Got refused = send_advancing(chat(), 100ms);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("Vurn's model engine can't run: another program answers on port 1"), std::string::npos)
      << refused.body;
  EXPECT_EQ(engine.request_count(), 0u);
  // The skip is logged as every skip is: the destination, with no reason (the reply holds the note).
  const auto skipped = cap.at(vurn_core::log::Level::Debug, "skipped: this computer's model engine can't run");
  ASSERT_FALSE(skipped.empty());
  for (const auto& line : skipped) {
    EXPECT_EQ(*line.field("destination"), "local");
    EXPECT_EQ(line.field("reason"), nullptr);
  }

  // The engine moved to another port: requests for the configured one go there.
  engines->backend().set_chosen_port(engine.port());
  engine.script({FakeReply{.chunks = {R"({"id":"moved"})"}}});
  Got g = send(chat());
  EXPECT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.body, R"({"id":"moved"})");
  EXPECT_EQ(engine.request_count(), 1u);
}

TEST_F(Forwarding, CloudProvidersGetTheirOwnKeyOnly) {
  struct Case {
    const char* name;
    std::string provider;
    std::string path;
    http::Headers extra;
    std::string target;
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  };
  const Case cases[] = {
      {"openai chat", "openai", "/v1/chat/completions", {}, "/v1/chat/completions",
       {{"Authorization", "Bearer sk-cloud"}, {"x-api-key", std::nullopt}}},
      {"anthropic messages unchanged", "anthropic", "/v1/messages", {{"anthropic-version", "2024-10-22"}},
       "/v1/messages",
       {{"x-api-key", "sk-cloud"}, {"Authorization", std::nullopt}, {"anthropic-version", "2024-10-22"}}},
      {"anthropic messages, the provider's version", "anthropic", "/v1/messages", {}, "/v1/messages",
       {{"x-api-key", "sk-cloud"}, {"anthropic-version", "2023-06-01"}}},
  };
  for (const auto& c : cases) {
    cloud.script({FakeReply{}});
    const std::size_t before = cloud.request_count();
    route(R"("default":)" + key_dest(c.provider, "cloud-model"));
    Send s = chat();
    s.path = c.path;
    for (const auto& h : c.extra) s.headers.add(h.name, h.value);
    Got g = send(s);
    ASSERT_EQ(g.status, 200) << c.name << ": " << g.body;
    EXPECT_EQ(g.header("x-tessaryn-destination"), c.provider) << c.name;
    EXPECT_EQ(g.header("x-tessaryn-model"), "cloud-model") << c.name;
    ASSERT_EQ(cloud.request_count(), before + 1) << c.name;
    const auto seen = cloud.requests().back();
    EXPECT_EQ(seen.target, c.target) << c.name;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(header_of(seen, name), value) << c.name << " " << name;
    EXPECT_EQ(seen.body.find("client-secret"), std::string::npos);
    auto body = vurn_core::json::parse(seen.body);
    ASSERT_TRUE(body) << seen.body;
    EXPECT_EQ(body->find("model")->as_string(), "cloud-model") << c.name;
  }
}

// A second serving proxy stands for another device; it serves its own engine.
class PeerForwarding : public Forwarding {
 protected:
  void SetUp() override {
    Forwarding::SetUp();
    auto creds = vurn_core::control::credential::install_verification_keys("org-1", "brennix", "peers",
                                                                 {{"k1", "ES256", signer.public_pem()}});
    creds.credential = credential_for(signer, "dev-1");  // what this device presents
    proxy.ctx->admission.credentials.store(
        std::make_shared<const vurn_core::control::credential::PeerCredentials>(creds));

    other.ctx->admission.from_this_computer = [](const asio::ip::address&) { return false; };
    other.ctx->engine.key = [] { return std::optional<std::string>("peer-engine-key"); };
    other.ctx->clients.cloud_base_url = [this](const vurn_core::policy::CloudProvider&) {
      return cloud.base_url() + "/v1";
    };
    other.ctx->admission.credentials.store(std::make_shared<const vurn_core::control::credential::PeerCredentials>(
        vurn_core::control::credential::install_verification_keys("org-1", "brennix", "peers",
                                                                  {{"k1", "ES256", signer.public_pem()}})));
    auto state = std::make_shared<serve::ServingState>();
    state->offered = {"served-a"};
    state->model_names = {{"served-a", "alias-a"}};
    other.ctx->admission.serving_state.store(state);
    other.peer_tx.send(true);
    ASSERT_TRUE(other.start());
    other.ctx->admission.peer_serving.store(true);
    vurn_core::policy::RouteKeys k = keys;
    k.llm_port = peer_engine.port();
    other.route(std::string(R"("default":)") + kDevice, k);
  }
  vurn_test::Es256Signer signer;
  vurn_test::FakeProvider peer_engine{rt.executor()};
  Proxy other{rt, clock};
};

TEST_F(PeerForwarding, APeerGetsTheDeviceCredentialAndServesLocallyWithItsOwnEngineKey) {
  route(R"("default":)" + peer_dest(other.url(), "alias-a"));
  peer_engine.script({FakeReply{.chunks = {R"({"id":"from-peer"})"}}});
  Got g = send(chat(R"({"model":"whatever","stream":false})"));
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.body, R"({"id":"from-peer"})");
  EXPECT_EQ(g.header("x-tessaryn-destination"), "peer");
  ASSERT_EQ(peer_engine.request_count(), 1u);
  const auto seen = peer_engine.requests()[0];
  EXPECT_EQ(header_of(seen, "Authorization"), "Bearer peer-engine-key");
  EXPECT_FALSE(header_of(seen, "x-tavro-device-credential"));
  // The plan's model went to the peer, which serves it under its served name.
  EXPECT_EQ(seen.body, R"({"model":"served-a","stream":false})");
  EXPECT_EQ(engine.request_count(), 0u);
}

TEST_F(PeerForwarding, APeerServesAnotherDevicesRequestOnlyLocally) {
  // The peer's own route goes to a cloud provider first, then to a further peer: neither is
  // used for another device's request, and the body is never read.
  vurn_core::policy::RouteKeys k = keys;
  other.route(R"("default":)" + key_dest() + R"(,"default_backups":[)" + peer_dest(proxy.url(), "m1") + "]", k);
  route(R"("default":)" + peer_dest(other.url(), "alias-a"));
  Got g = send_advancing(chat(), 100ms);
  EXPECT_EQ(g.status, 503);
  EXPECT_EQ(g.body,
            R"({"error":{"message":"this computer has no model to serve another device's request with","type":"unavailable"}})");
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_EQ(engine.request_count(), 0u);
}

TEST_F(PeerForwarding, AModelThePeerDoesNotOfferIsRefusedWithThePeerGate) {
  route(R"("default":)" + peer_dest(other.url(), "not-offered"));
  Got g = send_advancing(chat(), 100ms);
  // The gate makes it a model-unavailable failure; the held 503 reaches the client.
  EXPECT_EQ(g.status, 503);
  EXPECT_EQ(g.body, R"({"error":{"message":"the destination answered 503","type":"unavailable"}})");
  auto entry = proxy.ctx->placement.breaker->entry(routing::destination_key(routing::Placement{
      vurn_core::policy::Destination{vurn_core::policy::Destination::Peer{"d2", "not-offered", other.url()}},
      std::nullopt, "not-offered", routing::PlacementTarget{routing::PlacementTarget::Peer{other.url()}}, 0}));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->failure_class, serve::FailureClass::PeerModelNotOffered);
}

TEST_F(PeerForwarding, OnlyACloudRejectingItsKeyWakesTheKeyRefresher) {
  vurn_test::FakeProvider fake_peer{rt.executor()};
  const std::string device = R"({"kind":"device","model":"m1"})";
  struct Case {
    const char* name;
    std::string destination;
    vurn_test::FakeProvider* answers;
    FakeReply reply;
    bool wakes;
  } cases[] = {
      {"cloud 401", key_dest(), &cloud, error_reply_of(401, "no"), true},
      {"cloud 403", key_dest(), &cloud, error_reply_of(403, "no"), true},
      {"cloud 400 naming the key", key_dest(), &cloud, error_reply_of(400, "Incorrect API key provided"), true},
      {"cloud 400 about something else", key_dest(), &cloud, error_reply_of(400, "bad"), false},
      {"cloud 500", key_dest(), &cloud, error_reply_of(500, "boom"), false},
      {"local 401", device, &engine, error_reply_of(401, "no"), false},
      {"local 403", device, &engine, error_reply_of(403, "no"), false},
      {"peer 401", peer_dest(fake_peer.base_url()), &fake_peer, error_reply_of(401, "no"), false},
      {"peer 403", peer_dest(fake_peer.base_url()), &fake_peer, error_reply_of(403, "no"), false},
  };
  auto& notifier = proxy.ctx->placement.breaker->auth_notifier();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)notifier.try_take(notifier.generation());
    c.answers->script({c.reply});
    const std::size_t before = c.answers->request_count();
    route(R"("default":)" + c.destination);
    Got g = send_advancing(chat(), 100ms);
    EXPECT_GE(c.answers->request_count(), before + 1);
    EXPECT_NE(g.status, 200);
    EXPECT_EQ(notifier.try_take(notifier.generation()), c.wakes);
    clock.advance(serve::CircuitBreaker::kHoldOff);  // the next case's attempt goes through
  }
}

// What a cloud provider attached to a streamed tool call goes back on that call in the next turn,
// from the serving proxy's own memory.
TEST_F(Forwarding, ToolCallExtraContentComesBackOnTheNextTurn) {
  route(R"("default":)" + key_dest("gemini", "gemini-x"));
  FakeReply stream;
  stream.streamed = true;
  stream.content_type = "text/event-stream";
  stream.chunks = {
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"},"extra_content":{"google":{"thought_signature":"sig-1"}}}]}}]})"
      "\n\n",
      "data: [DONE]\n\n"};
  cloud.script({stream, FakeReply{}});
  Got first = send(chat(R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("sig-1"), std::string::npos) << "the client's stream is passed on";

  Got next = send(chat(
      R"({"model":"m1","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"call_1","content":"ok"}]})"));
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_EQ(cloud.request_count(), 2u);
  EXPECT_NE(cloud.requests().back().body.find(R"("extra_content":{"google":{"thought_signature":"sig-1"}})"),
            std::string::npos)
      << cloud.requests().back().body;
}

TEST_F(Forwarding, ACloudModelThatRefusesASettingIsAskedAgainWithoutIt) {
  route(R"("default":)" + key_dest("openai", "o9"));
  std::vector<std::string> remembered;
  proxy.ctx->dialects.refused.remember = [&](std::string_view provider, std::string_view model,
                                             std::string_view setting) {
    remembered.push_back(std::string(provider) + "/" + std::string(model) + "/" + std::string(setting));
  };
  cloud.script({error_reply_of(400, "Unsupported value: 'temperature' is not supported with this model."),
                FakeReply{.chunks = {R"({"id":"again"})"}}});
  Got got = send(chat(R"({"model":"m1","temperature":0.2,"top_p":0.9,"messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, R"({"id":"again"})");
  ASSERT_EQ(cloud.request_count(), 2u);
  auto first = vurn_core::json::parse(cloud.requests()[0].body);
  auto second = vurn_core::json::parse(cloud.requests()[1].body);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->contains("temperature"));
  EXPECT_FALSE(second->contains("temperature"));
  EXPECT_TRUE(second->contains("top_p"));  // only the refused setting is left out
  EXPECT_EQ(remembered, std::vector<std::string>{"openai/o9/temperature"});
}

TEST_F(Forwarding, AttemptsAcrossThePlan) {
  struct Case {
    const char* name;
    std::vector<FakeReply> cloud_replies;
    int status;
    std::string body;
    std::size_t engine_requests;
  };
  const Case cases[] = {
      {"a cloud 500 falls over to the local engine", {error_reply_of(500, "boom")}, 200, R"({"id":"local"})", 1},
      {"a cloud 429 falls over", {error_reply_of(429, "slow down")}, 200, R"({"id":"local"})", 1},
      {"a cloud 422 is the request's own fault and reaches the client", {error_reply_of(422, "bad field", "x")}, 422,
       R"({"error":{"message":"bad field","type":"x"}})", 0},
      {"a cloud 400 without a key error is passed on at the end", {error_reply_of(400, "nope")}, 200,
       R"({"id":"local"})", 1},
  };
  for (const auto& c : cases) {
    cloud.script(c.cloud_replies);
    engine.script({FakeReply{.chunks = {R"({"id":"local"})"}}});
    const std::size_t before = engine.request_count();
    route(R"("default":)" + key_dest() + R"(,"default_backups":[{"kind":"device","model":"m1"}])");
    Got g = send(chat());
    EXPECT_EQ(g.status, c.status) << c.name;
    EXPECT_EQ(g.body, c.body) << c.name;
    EXPECT_EQ(engine.request_count() - before, c.engine_requests) << c.name;
    if (c.status == 200) EXPECT_EQ(g.header("x-tessaryn-step"), "2") << c.name;
  }
}

TEST_F(Forwarding, HeldOffDestinationsAreSkippedUntilTheProbe) {
  route(R"("default":)" + key_dest() + R"(,"default_backups":[{"kind":"device","model":"m1"}])");
  cloud.script({error_reply_of(503, "down")});
  engine.script({FakeReply{.chunks = {R"({"id":"local"})"}}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(chat()).status, 200);
  EXPECT_EQ(cloud.request_count(), 3u);
  // Held off: the next requests go straight to the engine.
  EXPECT_EQ(send(chat()).status, 200);
  EXPECT_EQ(cloud.request_count(), 3u);
  // After 30 s one probe goes through; it answers and the destination is used again.
  clock.advance(30s);
  cloud.script({FakeReply{.chunks = {R"({"id":"cloud"})"}}});
  Got g = send(chat());
  EXPECT_EQ(g.body, R"({"id":"cloud"})");
  EXPECT_EQ(cloud.request_count(), 4u);
}

TEST_F(Forwarding, NothingAnsweredNamesThePeerTrouble) {
  const vurn_test::ClosedPort closed;  // nothing listens there
  const std::uint16_t port = closed.port();
  auto creds = std::make_shared<vurn_core::control::credential::PeerCredentials>();
  creds->credential = "cred";
  proxy.ctx->admission.credentials.store(creds);
  route(R"("default":)" + peer_dest("http://127.0.0.1:" + std::to_string(port)));
  Got g = send_advancing(chat(), 100ms);
  EXPECT_EQ(g.status, 502);
  EXPECT_EQ(g.body, R"({"error":{"message":"none of the destinations in this computer's route answered; the other computer at 127.0.0.1 turned the connection away: check that Tessaryn Vurn is running there with sharing on, and that its firewall allows port )" +
                        std::to_string(port) + R"(","type":"server_error"}})");

  // Without a credential the peer is skipped and nothing is kept.
  serve::remember_peer_failure_kind(proxy.ctx->placement.peer_troubles, "http://127.0.0.1:" + std::to_string(port),
                                    std::nullopt);
  proxy.ctx->admission.credentials.store(std::make_shared<vurn_core::control::credential::PeerCredentials>());
  Send s = chat();
  s.path = "/v1/messages";
  Got a = send_advancing(s, 100ms);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, R"({"type":"error","error":{"type":"api_error","message":"the model did not answer"}})");
}

TEST_F(Forwarding, RefusalsBeforeForwarding) {
  struct Case {
    const char* name;
    std::string members;
    bool serving;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"only local and nothing serves", R"("default":{"kind":"device"})", false, "/v1/chat/completions", 503,
       R"({"error":{"message":"no model serves on this device, and the routing policy sent this request here","type":"unavailable"}})"},
      {"only local and nothing serves, Anthropic keeps the message", R"("default":{"kind":"device"})", false,
       "/v1/messages", 503,
       R"({"type":"error","error":{"type":"overloaded_error","message":"no model serves on this device, and the routing policy sent this request here"}})"},
      {"token counting with only cloud destinations", R"("default":)" + key_dest(), true, "/v1/messages/count_tokens",
       503,
       R"({"type":"error","error":{"type":"overloaded_error","message":"counting tokens needs a model on this computer or another device"}})"},
      {"Responses token counting without OpenAI", R"("default":)" + key_dest("gemini"), true,
       "/v1/responses/input_tokens", 503,
       R"({"error":{"message":"counting a Responses request's tokens needs OpenAI, a model on this computer or another device, and the routing policy sends it to none of them","type":"unavailable"}})"},
  };
  for (const auto& c : cases) {
    route(c.members);
    proxy.ctx->admission.serving.store(c.serving);
    Send s = chat();
    s.path = c.path;
    Got g = send(s);
    EXPECT_EQ(g.status, c.status) << c.name;
    EXPECT_EQ(g.body, c.body) << c.name;
  }
  EXPECT_EQ(cloud.request_count() + engine.request_count(), 0u);
}

TEST_F(Forwarding, BodyLimitAndBudget) {
  route(R"("default":{"kind":"device"})");
  {
    vurn_test::ScopedEnv limit("TESSARYN_MAX_REQUEST_MIB", "1");
    take_settings_from_environment(*proxy.ctx);
    // Refused on the declared length, before any byte of the body is read.
    EXPECT_EQ(raw_reply("/v1/chat/completions", "Content-Length: 1048577\r\n", ""),
              R"x({"error":{"message":"the request is larger than Tessaryn Vurn takes (1 MiB)","type":"invalid_request_error"}})x");
    EXPECT_EQ(raw_reply("/v1/messages", "Content-Length: 1048577\r\n", ""),
              R"x({"type":"error","error":{"type":"request_too_large","message":"the request is larger than Tessaryn Vurn takes (1 MiB)"}})x");
    // A chunked body that grows past the limit.
    const std::string chunk = "100001\r\n" + std::string(0x100001, 'x') + "\r\n0\r\n\r\n";
    EXPECT_EQ(raw_reply("/v1/chat/completions", "Transfer-Encoding: chunked\r\n", chunk),
              R"x({"error":{"message":"the request is larger than Tessaryn Vurn takes (1 MiB)","type":"invalid_request_error"}})x");
  }
  take_settings_from_environment(*proxy.ctx);
  // A body that does not arrive within 120 s.
  EXPECT_EQ(raw_reply("/v1/chat/completions", "Content-Length: 100\r\n", "{\"model\"", 10s),
            R"({"error":{"message":"the request didn't arrive in time","type":"invalid_request_error"}})");
  // The whole budget held elsewhere: the next body is turned away at once.
  auto budget = proxy.ctx->admission.request_body_budget;
  auto all = budget->try_acquire(budget->available());
  ASSERT_TRUE(all);
  Got busy = send(chat());
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body,
            R"({"error":{"message":"Tessaryn Vurn is busy with other requests; try again in a moment","type":"unavailable"}})");
  all->release();
  EXPECT_EQ(send(chat()).status, 200);
  EXPECT_EQ(engine.request_count(), 1u);
}

// A body's value counts in the budget beside the body: a wide one, 20 and more times its text in
// memory, is turned away as busy when the budget can't hold what it builds, while a body of text
// as long fits within its own share; once the budget is free the wide one goes through.
TEST_F(Forwarding, WhatABodysValueTakesCountsInTheBudget) {
  route(R"("default":{"kind":"device"})");
  std::string items;
  for (int i = 0; i < 200000; ++i) items += i ? ",[]" : "[]";
  const std::string wide = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"extra":[)" + items + "]}";
  const std::string text =
      R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(wide.size(), 'a') + R"("}]})";
  auto budget = proxy.ctx->admission.request_body_budget;
  // Two MiB left: room for the body, not for the 10 MiB its value builds.
  auto held = budget->try_acquire(budget->available() - 2048);
  ASSERT_TRUE(held);
  Got busy = send(chat(wide));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(
      busy.body,
      R"({"error":{"message":"Tessaryn Vurn is busy with other requests; try again in a moment","type":"unavailable"}})");
  EXPECT_EQ(engine.request_count(), 0u);
  EXPECT_EQ(send(chat(text)).status, 200);
  EXPECT_TRUE(vurn_test::eventually([&] { return budget->available() == 2048u; }))
      << "what the requests took went back: " << budget->available();
  held->release();
  EXPECT_EQ(send(chat(wide)).status, 200);
  EXPECT_EQ(engine.request_count(), 2u);
}

// An array of empty arrays, `bytes` long or a little longer: 3 bytes an element in the text and
// 48 or more in memory.
std::string empty_arrays(std::size_t bytes) {
  std::string items;
  items.reserve(bytes + bytes / 3);
  items += "[[]";
  while (items.size() < bytes) items += ",[]";
  items += "]";
  return items;
}

// A value that needs more than the whole budget could ever give is too large, not busy.
TEST(Admission, AValueLargerThanTheWholeBudgetIsTooLarge) {
  const std::uint64_t limit = 64ull << 20;
  auto budget = serve::new_request_body_budget(limit);
  const std::size_t all = budget->available();
  std::string items = empty_arrays(18u << 20);
  serve::RequestBody body{std::move(items), *serve::reserve_body_memory(*budget, 18u << 20)};
  const serve::ParsedBody parsed = serve::parse_request_body(body, *budget, limit);
  EXPECT_FALSE(parsed.json);
  EXPECT_EQ(parsed.refused, std::optional(serve::BodyReadError::TooLarge));
  EXPECT_TRUE(body.value_permits.empty());
  body.permit.release();
  EXPECT_EQ(budget->available(), all);
}

// A value that fits the budget alone, parsed while another hold leaves too little of it: busy
// when a stranger's request holds it, which may let go; too large when it is the share of the same
// body that the request's forwarder holds, which goes only with the request.
TEST(Admission, AValueThatFitsOnlyWithoutItsForwardersShareIsTooLarge) {
  const std::uint64_t limit = 64ull << 20;
  auto budget = serve::new_request_body_budget(limit);
  const std::size_t all = budget->available();
  const std::string items = empty_arrays(3u << 20);
  const std::size_t text = items.size();
  std::size_t taken = 0;  // KiB: the body's share and what its value took
  {
    serve::RequestBody alone{items, *serve::reserve_body_memory(*budget, text)};
    const serve::ParsedBody parsed = serve::parse_request_body(alone, *budget, limit);
    ASSERT_TRUE(parsed.json) << "fits alone";
    taken = all - budget->available();
  }
  ASSERT_EQ(budget->available(), all);
  ASSERT_GT(taken, 4 * serve::body_share_kib(text)) << "the value takes many times its text";
  // A forwarder holds the body's own share; the wide hold leaves 2 MiB less than the request took
  // alone.
  const std::size_t share = serve::body_share_kib(text);
  const std::size_t wide = all - taken + 2048;
  struct Case {
    const char* holder;
    std::size_t hold_kib;
    std::uint64_t counted;  // bytes named as held elsewhere by the same request
    std::optional<serve::BodyReadError> refused;
  };
  for (const Case c : {Case{"the forwarder of a body that fits", share, share * 1024, std::nullopt},
                       Case{"a stranger", wide, 0, serve::BodyReadError::Busy},
                       Case{"the forwarder", wide, std::uint64_t{wide} * 1024, serve::BodyReadError::TooLarge}}) {
    SCOPED_TRACE(c.holder);
    auto held = budget->try_acquire(c.hold_kib);
    ASSERT_TRUE(held);
    serve::RequestBody body{items, *serve::reserve_body_memory(*budget, text)};
    const serve::ParsedBody parsed = serve::parse_request_body(body, *budget, limit, c.counted);
    EXPECT_EQ(parsed.json.has_value(), !c.refused);
    EXPECT_EQ(parsed.refused, c.refused);
    EXPECT_EQ(body.value_permits.empty(), c.refused.has_value());
  }
  EXPECT_EQ(budget->available(), all);
}

}  // namespace
}  // namespace serve_test
