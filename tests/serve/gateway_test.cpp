// The Claude gateway: Claude model names paired with the served models, and the loopback
// listener that checks, maps and forwards to a stand-in serving proxy.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/gateway.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/raw_http.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vurn_core::http;
namespace json = vurn_core::json;
namespace gw = vurn_core::serve::anthropic::gateway;
namespace cn = vurn_core::connect;
using cn::OfferedModel;

// Only the name is required. A context or tools value left out stays nullopt, which the ranking
// treats as "not said" and not as zero or false.
OfferedModel model(std::string name, std::optional<std::uint32_t> context = std::nullopt,
                          std::optional<bool> tools = std::nullopt, cn::RouteKind route = cn::RouteKind::OnDevice) {
  OfferedModel e;
  e.name = std::move(name);
  e.context = context;
  e.tools = tools;
  e.route = route;
  return e;
}

// Keeps the order of the list, so a comparison checks ranking as well as content. The parse result
// is used unchecked: the text must be valid JSON with a "data" array whose entries have a string
// "id".
std::vector<std::string> ids_of(const std::string& list) {
  auto v = json::parse(list);
  std::vector<std::string> ids;
  for (const auto& e : v->find("data")->elements()) ids.emplace_back(e.find("id")->as_string());
  return ids;
}

TEST(GatewayModels, PreferenceOrderAndPairing) {
  // Tool-capable (or not said) first, then larger context, none lowest, then the name.
  std::vector<OfferedModel> served = {model("z", 8192), model("notools", 1u << 20, false), model("b"),
                                             model("a"), model("big", 131072, true)};
  // "notools" has the largest context (1048576) and still comes last, because lacking tools
  // outweighs size. "big" (131072) beats "z" (8192), and "a" and "b", with no context given,
  // follow by name.
  std::vector<std::string> order;
  for (const auto* e : cn::rank_offered_models(served)) order.push_back(e->name);
  EXPECT_EQ(order, (std::vector<std::string>{"big", "z", "a", "b", "notools"}));

  // Three served: three names, the fourth falls back to the first sorted model and is not listed.
  std::vector<OfferedModel> three = {model("small", 4096), model("large", 65536), model("mid", 32768)};
  // Sorted by context the three are large, mid, small, and they take the Claude names in that
  // order: sonnet is large, opus is mid, haiku is small.
  EXPECT_EQ(ids_of(gw::list_gateway_models(three)),
            (std::vector<std::string>{"claude-sonnet-5", "claude-opus-5", "claude-haiku-4-5-20251001"}));
  EXPECT_EQ(gw::match_claude_model_alias("claude-opus-5", three), "mid");
  EXPECT_EQ(gw::match_claude_model_alias("claude-fable-5", three), "large");
  EXPECT_EQ(gw::match_claude_model_alias(std::nullopt, three), "large");
  // A name that is itself served is matched before any pairing, so "small" does not fall back to
  // "large".
  EXPECT_EQ(gw::match_claude_model_alias("small", three), "small");
  // A lookup follows the list and not the fallback: the same name that a message request would map
  // to "large" is a 404 here, because three models fill only three names.
  gw::JsonReply missing = gw::resolve_gateway_model("/v1/models/claude-fable-5", three);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"type":"error","error":{"type":"not_found_error","message":"Tessaryn Vurn lists no model named claude-fable-5"}})");

  // Seven served: five listed; the others still answer to their own names.
  std::vector<OfferedModel> seven;
  // The seven models differ in name alone, so the ranking is simply a to g, and the fifth Claude
  // name pairs with the fifth letter, "e".
  for (char c = 'a'; c <= 'g'; ++c) seven.push_back(model(std::string(1, c)));
  EXPECT_EQ(ids_of(gw::list_gateway_models(seven)).size(), 5u);
  EXPECT_EQ(gw::match_claude_model_alias("claude-sonnet-4-6", seven), "e");
  EXPECT_EQ(gw::match_claude_model_alias("g", seven), "g");
  // A name that is neither served nor a Claude name falls back to the first sorted model, just as
  // an unpaired Claude name does.
  EXPECT_EQ(gw::match_claude_model_alias("unknown", seven), "a");

  // Nothing served.
  EXPECT_EQ(gw::match_claude_model_alias("claude-sonnet-5", {}), std::nullopt);
  EXPECT_EQ(gw::list_gateway_models({}), R"({"first_id":null,"last_id":null,"data":[],"has_more":false})");
  // With nothing after the last slash the looked-up name is empty. It gets the ordinary not-found
  // reply, and the message ends in a blank where the name would be.
  EXPECT_EQ(gw::resolve_gateway_model("/v1/models/", three).body,
            R"({"type":"error","error":{"type":"not_found_error","message":"Tessaryn Vurn lists no model named "}})");
}

// The four models cover the sources of a display name: a display name of its own, a label, and the
// bare name with a routing remark. They are declared in ranking order: qwen3 has the one known
// context, the others go by name.
TEST(GatewayModels, EntriesCarryLabelsContextAndFamilies) {
  OfferedModel local = model("qwen3", 40960, true);
  local.display_name = "Qwen 3";
  OfferedModel peer = model("llama", std::nullopt, true, cn::RouteKind::Label);
  peer.label = "llama on a peer";
  OfferedModel policy = model("mix", std::nullopt, true, cn::RouteKind::ByPolicy);
  OfferedModel labelled = model("x", std::nullopt, true, cn::RouteKind::Label);
  labelled.label = "Team box";
  std::vector<OfferedModel> served = {local, peer, policy, labelled};
  // The comparison is on exact text, so the order of members matters too. A known context of 40960
  // fills both token limits; where none is given both are 32768. The "mix" line needs the raw
  // string delimiter x because its text contains a parenthesis followed by a quote, which would
  // end a plain raw string early.
  EXPECT_EQ(gw::list_gateway_models(served),
            R"({"first_id":"claude-sonnet-5","last_id":"claude-fable-5","data":[)"
            R"({"type":"model","id":"claude-sonnet-5","display_name":"Qwen 3 via Tessaryn","created_at":"2026-01-01T00:00:00Z","max_tokens":40960,"max_input_tokens":40960,"supports_1m":false,"anthropic_family_tier":"sonnet","is_family_default":true},)"
            R"({"type":"model","id":"claude-opus-5","display_name":"llama on a peer via Tessaryn","created_at":"2026-01-01T00:00:00Z","max_tokens":32768,"max_input_tokens":32768,"supports_1m":false,"anthropic_family_tier":"opus","is_family_default":true},)"
            R"x({"type":"model","id":"claude-haiku-4-5-20251001","display_name":"mix via Tessaryn (routed by policy)","created_at":"2026-01-01T00:00:00Z","max_tokens":32768,"max_input_tokens":32768,"supports_1m":false,"anthropic_family_tier":"haiku","is_family_default":true},)x"
            R"({"type":"model","id":"claude-fable-5","display_name":"Team box via Tessaryn","created_at":"2026-01-01T00:00:00Z","max_tokens":32768,"max_input_tokens":32768,"supports_1m":false,"anthropic_family_tier":"fable","is_family_default":true}],"has_more":false})");
  gw::JsonReply one = gw::resolve_gateway_model("/v1/models/claude-opus-5", served);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(json::parse(one.body)->find("display_name")->as_string(), "llama on a peer via Tessaryn");
  // Four served models never reach the fifth slot, so it is checked directly in the table.
  EXPECT_EQ(cn::claude_model_slots()[4].name, "claude-sonnet-4-6");
  EXPECT_FALSE(cn::claude_model_slots()[4].is_default);
}

// ---- The listener ---------------------------------------------------------------------------------

struct Reply {
  // Stays 0 when no response came at all, so a failed send cannot pass for an HTTP status.
  int status = 0;
  std::string content_type;
  std::string body;
  // The pieces as the client handed them over; body is the same pieces joined.
  std::vector<std::string> chunks;
};

// Runs a real gateway and a fake proxy on one runtime, while the test thread acts as the client.
// Call start_proxy before start_gateway: it puts the proxy's port into options_, which
// start_gateway then hands to the gateway.
class GatewayTest : public ::testing::Test {
 protected:
  // Runs a coroutine on the runtime's threads and blocks the test thread until it ends, so it must
  // not be called from one of those threads.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(runtime_.executor(), std::move(a), asio::use_future);
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in 10 s";
      // There is no T to return at this point, and the unfinished coroutine may still be using
      // members of the fixture, so the process stops instead of unwinding.
      std::abort();
    }
    // An exception thrown in the coroutine comes out here, in the test's own thread.
    return f.get();
  }

  // A stand-in serving proxy: records each request and answers with a streamed event reply.
  void start_proxy() {
    proxy_ = std::make_unique<vurn_test::FakeProvider>(runtime_.executor());
    vurn_test::FakeReply reply;
    // 201 and not the usual 200, so a test that sees it knows the status came from the proxy and
    // was passed on.
    reply.status = 201;
    reply.content_type = "text/event-stream";
    reply.headers.set("x-other", "dropped");
    reply.chunks = {"event: ping\ndata: {}\n\n", "event: message_stop\ndata: {}\n\n"};
    reply.streamed = true;
    // One scripted reply serves repeated requests: tests send several after this call and expect
    // the same answer for each.
    proxy_->script({reply});
    options_.serve_port = proxy_->port();
  }

  void start_gateway() {
    // Port 0 lets the system pick a free port, so tests do not collide. The real one is read back
    // from local_address() for base_.
    options_.port = 0;
    // The gateway asks through this callback, so a test can change served_ after the start. No
    // lock covers served_, so change it only while no request is running.
    options_.served_models = [this] { return served_; };
    options_.note_used_app = [this](std::string_view app) {
      // The callback comes from the gateway's side while the test thread reads notes_, so both
      // take mu_.
      std::lock_guard lock(mu_);
      notes_.emplace_back(app);
    };
    auto g = gw::ClaudeGateway::start(runtime_.executor(), options_);
    // ASSERT leaves only this helper, not the calling test; it keeps the lines below from using a
    // gateway that is not there.
    ASSERT_TRUE(g.has_value()) << g.error().text();
    gateway_ = std::move(*g);
    base_ = "http://127.0.0.1:" + std::to_string(gateway_->local_address().port);
  }

  // Returns once the whole reply has been read. To look at a request still in progress, spawn it
  // separately, as the budget test does.
  Reply send(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
             http::Headers headers = {}) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = base_ + path;
    req.headers = std::move(headers);
    req.body = std::move(body);
    return run([](http::Client& client, http::ClientRequest req) -> asio::awaitable<Reply> {
      Reply r;
      auto res = co_await client.send(std::move(req));
      if (!res) co_return r;
      r.status = res->status();
      r.content_type = std::string(res->headers().get("content-type").value_or(""));
      for (;;) {
        auto chunk = co_await res->next_chunk();
        // Stops on a read error as well as at the normal end, so a reply cut off midway comes back
        // with its status and the part that arrived.
        if (!chunk || !*chunk) break;
        r.chunks.push_back(**chunk);
        r.body += **chunk;
      }
      co_return r;
    }(client_, std::move(req)));
  }

  std::vector<vurn_test::SeenRequest> seen() const {
    return proxy_ ? proxy_->requests() : std::vector<vurn_test::SeenRequest>{};
  }

  // Declared first because client_ takes its executor on construction; being first, it is also
  // destroyed last, after the client, proxy and gateway that run on it.
  vurn_core::runtime::Runtime runtime_{vurn_core::runtime::RuntimeOptions{.worker_threads = 2}};
  // Proxy settings in the environment are ignored, otherwise these loopback requests could be sent
  // to an outside proxy.
  http::Client client_{runtime_.executor(), vurn_core::runtime::Clock::system(), http::ClientOptions{.proxies_from_env = false}};
  std::unique_ptr<vurn_test::FakeProvider> proxy_;
  std::unique_ptr<gw::ClaudeGateway> gateway_;
  gw::GatewayOptions options_{.clock = &vurn_core::runtime::Clock::system()};
  // Ranked by context, qwen3 comes before small. So claude-sonnet-5 means qwen3, claude-opus-5
  // means small, and a missing or unknown model means qwen3.
  std::vector<OfferedModel> served_ = {model("qwen3", 40960), model("small", 4096)};
  std::string base_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST_F(GatewayTest, RefusesBrowsersAndForeignHostsAndUnknownRoutes) {
  start_proxy();
  start_gateway();
  struct Case {
    const char* method;
    const char* path;
    http::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"GET", "/v1/models", {{"Origin", "http://127.0.0.1:8120"}}, 403},
      {"GET", "/v1/models", {{"Host", "192.168.1.2:8120"}}, 403},
      {"GET", "/v1/models", {{"Host", "example.com"}}, 403},
      {"GET", "/v1/models", {{"Host", "LOCALHOST:8120"}}, 200},
      {"GET", "/v1/models", {{"Host", "127.5.6.7"}}, 200},
      {"GET", "/v1/models", {{"Host", "[::1]:8120"}}, 200},
      {"POST", "/v1/models", {}, 404},
      {"GET", "/v1/messages", {}, 404},
      {"GET", "/v1/models/", {}, 404},
      {"GET", "/v1/models/claude-opus-5", {}, 200},
  };
  for (const Case& c : cases) {
    Reply r = send(c.method, c.path, std::nullopt, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // These refusals carry no body. "/v1/models/" is the exception: it reaches the model lookup,
    // whose 404 explains itself in JSON.
    if (c.status == 403 || (c.status == 404 && std::string_view(c.path) != "/v1/models/")) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    }
  }
  // Two Host lines: a bad request, whichever of them names this computer.
  const std::string twice = vurn_test::raw_http_exchange(
      gateway_->local_address().port,
      "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(twice.starts_with("HTTP/1.1 400")) << twice;
  Reply list = send("GET", "/v1/models");
  EXPECT_EQ(list.content_type, "application/json");
  EXPECT_EQ(ids_of(list.body), (std::vector<std::string>{"claude-sonnet-5", "claude-opus-5"}));
  // The model routes are answered by the gateway itself, and refused requests go no further, so
  // the proxy has seen nothing.
  EXPECT_TRUE(seen().empty());
}

TEST_F(GatewayTest, MapsTheModelAndForwardsWithoutCredentialsOrQuery) {
  start_proxy();
  start_gateway();
  Reply r = send("POST", "/v1/messages?beta=true",
                 R"({"model":"claude-opus-5","max_tokens":5,"stream":true})",
                 {{"x-api-key", "sk-secret"},
                  {"Authorization", "Bearer sk-secret"},
                  {"anthropic-version", "2023-06-01"},
                  {"anthropic-beta", "tools-1"},
                  {"User-Agent", "claude-cli/2"},
                  {"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.content_type, "text/event-stream");
  EXPECT_EQ(r.body, "event: ping\ndata: {}\n\nevent: message_stop\ndata: {}\n\n");
  auto all = seen();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].target, "/v1/messages");
  // claude-opus-5 is the second name and small the second model. The rest of the body is the same
  // byte for byte.
  EXPECT_EQ(all[0].body, R"({"model":"small","max_tokens":5,"stream":true})");
  // Header names are case-insensitive but map keys are not, so names are lowered before the
  // lookups below.
  std::map<std::string, std::string> headers;
  for (const auto& h : all[0].headers) {
    std::string lower = h.name;
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // may hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    headers[lower] = h.value;
  }
  EXPECT_EQ(headers.count("x-api-key"), 0u);
  EXPECT_EQ(headers.count("authorization"), 0u);
  // The client said text/plain; the forwarded request is marked as JSON regardless.
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(headers["anthropic-beta"], "tools-1");
  EXPECT_EQ(headers["user-agent"], "claude-cli/2");
  {
    // The lock must end with this block. The sends below make the gateway call the note callback,
    // which takes mu_, and holding it here would block them until run() gives up.
    std::lock_guard lock(mu_);
    EXPECT_EQ(notes_, (std::vector<std::string>{"claude"}));
  }

  // A served name goes unchanged, a missing model takes the first sorted one; count_tokens is
  // forwarded without a note.
  send("POST", "/v1/messages/count_tokens", R"({"model":"qwen3"})");
  send("POST", "/v1/messages", R"({"messages":[]})");
  all = seen();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].target, "/v1/messages/count_tokens");
  EXPECT_EQ(all[1].body, R"({"model":"qwen3"})");
  EXPECT_EQ(all[2].body, R"({"messages":[],"model":"qwen3"})");
  std::lock_guard lock(mu_);
  // Three requests were sent but count_tokens adds no note, leaving one from the first message and
  // one from the last.
  EXPECT_EQ(notes_.size(), 2u);
}

// The model is written into the body as the client wrote it, whatever its layout: only the value
// of "model" changes, or the member is added at the end; a body that names it twice (or writes a
// key with an escape) is read whole, as a reader takes it (the last one given), and written again.
TEST_F(GatewayTest, TheModelIsWrittenIntoTheBodyAsTheClientWroteIt) {
  start_proxy();
  start_gateway();
  // In the doubled case the last value, claude-opus-5, decides, giving small, and a single member
  // remains. A model that is not a string counts as missing and becomes qwen3. An empty object
  // gets no comma before the added member. An escape inside a value, unlike one in a key, leaves
  // the text as it was, outer spaces included.
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"model\" :\t\"claude-opus-5\",\n  \"max_tokens\": 5\n}",
       "{\n  \"model\" :\t\"small\",\n  \"max_tokens\": 5\n}"},
      {R"({"model":"qwen3","x":{"model":"inner"},"model":"claude-opus-5"})",
       R"({"model":"small","x":{"model":"inner"}})"},
      {R"({"mod\u0065l":"claude-opus-5"})", R"({"model":"small"})"},
      {R"({"model":7,"stream":false})", R"({"model":"qwen3","stream":false})"},
      {R"({"model":{"a":[1]}})", R"({"model":"qwen3"})"},
      {"{ }", R"({ "model":"qwen3"})"},
      {R"(  {"a":"\u00e9"}  )", R"(  {"a":"\u00e9","model":"qwen3"}  )"},
  };
  for (const auto& [sent, forwarded] : cases) {
    EXPECT_EQ(send("POST", "/v1/messages", sent).status, 201) << sent;
    auto all = seen();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().body, forwarded) << sent;
  }
}

TEST_F(GatewayTest, RefusalsInTheAnthropicShape) {
  const vurn_test::ClosedPort closed;  // the proxy is down
  options_.serve_port = closed.port();
  start_gateway();
  // Valid JSON but not an object, so there is nowhere to put a model. It is turned down before
  // forwarding; otherwise the closed port would make it a 502.
  Reply bad = send("POST", "/v1/messages", "[1]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"type":"error","error":{"type":"invalid_request_error","message":"Bad Request"}})");
  Reply down = send("POST", "/v1/messages", "{}");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, R"({"type":"error","error":{"type":"api_error","message":"the model did not answer"}})");
  {
    // The request body budget is the one handed in (the serving proxy's): held elsewhere, the
    // body is turned away.
    auto budget = options_.body_budget;
    // Takes everything that is left, so even a two-byte body finds no room. The hold lasts to the
    // end of the block; the next request expects a different 503 message and so needs the budget
    // back.
    auto all = budget->try_acquire(budget->available());
    ASSERT_TRUE(all);
    Reply busy = send("POST", "/v1/messages", "{}");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body,
              R"({"type":"error","error":{"type":"overloaded_error","message":"Tessaryn Vurn is busy with other requests; try again in a moment"}})");
  }
  // Seen by the running gateway at the next request, through the served_models callback. Status
  // and error type match the busy case, so the message is what tells the two apart.
  served_.clear();
  Reply none = send("POST", "/v1/messages", R"({"model":"claude-sonnet-5"})");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.content_type, "application/json");
  EXPECT_EQ(none.body,
            R"({"type":"error","error":{"type":"overloaded_error","message":"no model on this device can serve this request"}})");
}

// The serving proxy turns a wide body away as busy before reading it, while the gateway is still
// sending it: the client gets the proxy's own answer and its hint to try again, not a failed
// forward (502).
TEST_F(GatewayTest, TheProxysRefusalBeforeTheBodyIsPassedOn) {
  start_proxy();
  const std::string busy =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Tessaryn Vurn is busy with other requests; try again in a moment"}})";
  vurn_test::FakeReply refusal;
  refusal.status = 503;
  refusal.chunks = {busy};
  refusal.before_body = true;
  // Takes the place of the streamed 201 that start_proxy scripted.
  proxy_->script({refusal});
  start_gateway();
  // 24 MiB of filler, so that the gateway is still writing when the refusal arrives.
  const std::string wide = R"({"model":"claude-opus-5","messages":[{"role":"user","content":")" +
                           std::string(std::size_t{24} << 20, 'x') + R"("}]})";
  // Sending the body and receiving the refusal overlap, so the outcome could vary with timing;
  // every round must give the same answer.
  for (int round = 0; round < 3; ++round) {
    Reply r = send("POST", "/v1/messages", wide);
    EXPECT_EQ(r.status, 503) << "round " << round;
    EXPECT_EQ(r.content_type, "application/json") << "round " << round;
    EXPECT_EQ(r.body, busy) << "round " << round;
  }
  // One request per round: the gateway did not send a refused one again.
  EXPECT_EQ(seen().size(), 3u);
  EXPECT_EQ(seen()[0].body, "") << "refused unread";
}

// While the gateway forwards a body it holds the budget's share of the bytes it sends, which the
// serving proxy counts as the request's own: what it reserved to read the body (the whole limit
// for a chunked one) goes down, or up, to that share once the model is written in, and all of it
// goes back with the reply.
TEST_F(GatewayTest, WhileItForwardsItHoldsTheShareOfTheBytesItSends) {
  start_proxy();
  vurn_test::FakeReply held;
  // The proxy keeps back its reply until release(), which holds the gateway in the middle of
  // forwarding while the budget is measured.
  held.hold_head = true;
  proxy_->script({held});
  start_gateway();
  // The level with no request running; each round is measured against it and must return to it.
  const std::size_t all = options_.body_budget->available();
  // Builds a body of exactly size bytes; the 4 is the length of the closing text. With
  // claude-sonnet-5 the opening is 65 bytes, so 102400 leaves 102331 of filler. A size below
  // opening plus 4 would wrap the unsigned subtraction.
  auto body_of = [](std::string_view model, std::size_t size) {
    std::string b = R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")";
    b += std::string(size - b.size() - 4, 'x') + R"("}]})";
    return b;
  };
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
    std::size_t forwarded;  // bytes; "claude-sonnet-5" gives way to "qwen3", "qwen" too
  };
  // claude-sonnet-5 has 15 letters and qwen3 has 5, so the body shrinks by 10; the unknown name
  // qwen falls back to qwen3 and grows by 1. The declared sizes cross the 100 KiB mark: 102403
  // goes down to 102393, and 102400 up to 102401.
  const Case cases[] = {
      {"chunked", body_of("claude-sonnet-5", 100 * 1024), true, 100 * 1024 - 10},
      {"declared, the model shorter", body_of("claude-sonnet-5", 100 * 1024 + 3), false, 100 * 1024 - 7},
      {"declared, the model longer", body_of("qwen", 100 * 1024), false, 100 * 1024 + 1},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/v1/messages";
    if (c.chunked) {
      // Shared ownership keeps the unsent text alive inside the request after this scope ends. It
      // is a copy because the stream eats it away, 4096 bytes at a time, until an empty string
      // ends the body.
      auto left = std::make_shared<std::string>(c.body);
      req.body_stream = [left]() -> asio::awaitable<std::optional<std::string>> {
        if (left->empty()) co_return std::nullopt;
        std::string piece = left->substr(0, 4096);
        left->erase(0, piece.size());
        co_return piece;
      };
    } else {
      req.body = c.body;
    }
    // run() would block until the reply, which is being held back. The lambda captures nothing
    // because it is gone after this statement while the coroutine runs on; its parameters live in
    // the coroutine's own frame.
    auto reply = asio::co_spawn(
        runtime_.executor(),
        [](http::Client& client, http::ClientRequest req) -> asio::awaitable<int> {
          auto res = co_await client.send(std::move(req));
          if (!res) co_return 0;
          (void)co_await res->read_all(1 << 20);
          co_return res->status();
        }(client_, std::move(req)),
        asio::use_future);
    // Once the proxy has recorded the request, the model is written in and the body fully sent, so
    // the budget can be read at a steady point.
    ASSERT_TRUE(vurn_test::eventually([&] { return seen().size() == n + 1; }));
    ++n;
    EXPECT_EQ(seen().back().body.size(), c.forwarded);
    // What is missing from the budget must match the forwarded size, not the received one: 102390
    // bytes in the chunked case, not the 102400 sent.
    EXPECT_EQ(all - options_.body_budget->available(), vurn_core::serve::body_share_kib(c.forwarded));
    proxy_->release();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), 200);
    // The client can have its reply slightly before the gateway gives the share back, hence the
    // wait. The next round relies on a full budget.
    EXPECT_TRUE(vurn_test::eventually([&] { return options_.body_budget->available() == all; }));
  }
}

TEST_F(GatewayTest, APortInUseIsReported) {
  // Keeps the port taken until the test ends, so the bind has to fail.
  vurn_test::PortHold hold;
  options_.port = hold.port();
  options_.served_models = [] { return std::vector<OfferedModel>{}; };
  // Started directly because start_gateway would reset the port to 0 and asserts success.
  auto g = gw::ClaudeGateway::start(runtime_.executor(), options_);
  ASSERT_FALSE(g.has_value());
  // Only the beginning is compared; what follows the colon is left open and printed if the check
  // fails.
  EXPECT_TRUE(g.error().text().starts_with("cannot bind the Claude gateway port " + std::to_string(hold.port()) + ": "))
      << g.error().text();
}

}  // namespace
