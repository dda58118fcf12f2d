// The router through a listening proxy: Origin, Host and device-credential checks with their
// exact replies in both error shapes, the route table, CORS, the model lists and health routes.

#include "tests/serve/fixture.hpp"

#include "tests/support/raw_http.hpp"

#include <atomic>

#include "core/foundation/version.hpp"

namespace serve_test {
namespace {

constexpr const char* kRefusedPage = R"({"error":{"message":"this page isn't allowed to use Tessaryn Vurn","type":"invalid_request_error"}})";
constexpr const char* kRefusedPageAnthropic =
    R"({"type":"error","error":{"type":"permission_error","message":"no allowed destination for this request"}})";
constexpr const char* kNoCredential =
    R"({"error":{"message":"this computer takes another device's requests only with a valid device credential","type":"invalid_request_error"}})";

class Router : public ServeTest {
 protected:
  Router() {
    auto state = std::make_shared<serve::ServingState>();
    state->models = {{"m1", "Model One", 32768}, {"m2", "Model Two", std::nullopt}};
    state->offered = {"zeta", "Alpha", "m1"};
    state->model_names = {{"m1", "Model One"}, {"Alpha", "Alpha Model"}};
    state->speech = serve::speech::SpeechServing{"whisper", 8003};
    state->device_id = "dev-1";
    proxy.ctx->admission.serving_state.store(state);
  }
  // Requests count as coming from another device.
  void as_other_host() {
    proxy.ctx->admission.from_this_computer = [](const asio::ip::address&) { return false; };
  }
  void trust_signer() {
    proxy.ctx->admission.credentials.store(std::make_shared<const vurn_core::control::credential::PeerCredentials>(
        vurn_core::control::credential::install_verification_keys("org-1", "brennix", "peers",
                                                                  {{"k1", "ES256", signer.public_pem()}})));
  }
  vurn_test::Es256Signer signer;
};

TEST_F(Router, OriginAndHostChecks) {
  struct Case {
    const char* name;
    http::Headers headers;
    std::string path;
    int status;
    std::string body;  // empty: not checked
  };
  const Case cases[] = {
      {"https localhost origin", {{"Origin", "https://localhost:3000"}}, "/v1/models", 403, kRefusedPage},
      {"origin that only begins with localhost", {{"Origin", "http://localhost.example"}}, "/v1/models", 403,
       kRefusedPage},
      {"origin refused on the Anthropic route", {{"Origin", "https://evil.example"}}, "/v1/messages", 403,
       kRefusedPageAnthropic},
      {"http localhost origin with a port", {{"Origin", "http://localhost:5173"}}, "/v1/models", 200, ""},
      {"host naming another machine", {{"Host", "evil.example"}}, "/v1/models", 403, kRefusedPage},
      {"rebinding name that begins like a loopback address", {{"Host", "127.0.0.1.evil.example:8100"}},
       "/v1/models", 403, kRefusedPage},
      {"host 127.1.2.3", {{"Host", "127.1.2.3"}}, "/v1/models", 200, ""},
      {"host LocalHost with a port", {{"Host", "LocalHost:8100"}}, "/v1/models", 200, ""},
      {"host [::1] with a port", {{"Host", "[::1]:8100"}}, "/v1/models", 200, ""},
  };
  for (const auto& c : cases) {
    Send s{.method = "GET", .path = c.path, .body = "", .headers = c.headers};
    if (c.path == "/v1/messages") s.method = "POST";
    Got g = send(s);
    EXPECT_EQ(g.status, c.status) << c.name;
    if (!c.body.empty()) EXPECT_EQ(g.body, c.body) << c.name;
    EXPECT_EQ(g.header("Vary"), "Origin") << c.name;
  }
}

// Which of two Host lines names this computer is anybody's guess: such a request is refused before
// any check that reads one of them, in the path's error shape.
TEST_F(Router, TwoHostLinesAreABadRequest) {
  struct Case {
    const char* request;
    const char* body;
  };
  const Case cases[] = {
      {"GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
       R"({"error":{"message":"the request has more than one Host header","type":"invalid_request_error"}})"},
      {"POST /v1/messages HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"the request has more than one Host header"}})"},
  };
  for (const auto& c : cases) {
    const std::string reply = vurn_test::raw_http_exchange(proxy.port, c.request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    EXPECT_TRUE(reply.ends_with(c.body)) << reply;
  }
  EXPECT_EQ(engine.request_count(), 0u);
}

TEST_F(Router, RouteTable) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/v1/chat/completions", 404,
       R"({"error":{"message":"Tessaryn Vurn doesn't serve GET /v1/chat/completions","type":"invalid_request_error"}})"},
      {"POST", "/v1/chat/completions/", 404,
       R"({"error":{"message":"Tessaryn Vurn doesn't serve POST /v1/chat/completions/","type":"invalid_request_error"}})"},
      {"POST", "/V1/chat/completions", 404,
       R"({"error":{"message":"Tessaryn Vurn doesn't serve POST /V1/chat/completions","type":"invalid_request_error"}})"},
      {"POST", "/v1/models", 404,
       R"({"error":{"message":"Tessaryn Vurn doesn't serve POST /v1/models","type":"invalid_request_error"}})"},
      {"DELETE", "/v1/messages", 404,
       R"({"error":{"message":"Tessaryn Vurn doesn't serve DELETE /v1/messages","type":"invalid_request_error"}})"},
      {"GET", "/health", 200, R"({"status":"ok"})"},
      {"GET", "/v1/models/", 404,
       R"({"error":{"message":"Tessaryn Vurn lists no model named ","type":"invalid_request_error"}})"},
      {"GET", "/v1/models/m2", 200, R"({"id":"m2","object":"model","created":0,"owned_by":"tessaryn","name":"Model Two"})"},
      {"GET", "/v1/models/whisper", 200,
       R"({"id":"whisper","object":"model","created":0,"owned_by":"tessaryn","name":"whisper"})"},
      {"GET", "/healthz", 200,
       R"({"status":"ok","device_id":"dev-1","version":")" + std::string(vurn_core::agent_version()) +
           R"(","in_use":null})"},
  };
  for (const auto& c : cases) {
    Got g = send(Send{.method = c.method, .path = c.path, .body = "", .headers = {}});
    EXPECT_EQ(g.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(g.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(send(Send{.method = "HEAD", .path = "/health", .body = "", .headers = {}}).status, 404);
}

TEST_F(Router, ModelListsInBothFormats) {
  Got openai = send(Send{.method = "GET", .path = "/v1/models?limit=5", .body = "", .headers = {}});
  EXPECT_EQ(openai.body,
            R"({"object":"list","data":[{"id":"m1","object":"model","created":0,"owned_by":"tessaryn","name":"Model One"},)"
            R"({"id":"m2","object":"model","created":0,"owned_by":"tessaryn","name":"Model Two"},)"
            R"({"id":"whisper","object":"model","created":0,"owned_by":"tessaryn","name":"whisper"}]})");
  EXPECT_EQ(openai.header("content-type"), "application/json");
  Got anthropic = send(Send{.method = "GET", .path = "/v1/models", .body = "", .headers = {{"anthropic-version", "x"}}});
  EXPECT_EQ(anthropic.body,
            R"({"first_id":"m1","last_id":"m2","data":[{"type":"model","id":"m1","display_name":"Model One",)"
            R"("created_at":"2026-01-01T00:00:00Z","max_tokens":32768,"max_input_tokens":32768},)"
            R"({"type":"model","id":"m2","display_name":"Model Two","created_at":"2026-01-01T00:00:00Z"}],"has_more":false})");
  Got missing =
      send(Send{.method = "GET", .path = "/v1/models/whisper", .body = "", .headers = {{"anthropic-version", "x"}}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"type":"error","error":{"type":"not_found_error","message":"Tessaryn Vurn lists no model named whisper"}})");

  proxy.ctx->admission.serving_state.store(std::make_shared<serve::ServingState>());
  EXPECT_EQ(send(Send{.method = "GET", .path = "/v1/models", .body = "", .headers = {{"anthropic-version", "x"}}}).body,
            R"({"first_id":null,"last_id":null,"data":[],"has_more":false})");
  Got unready = send(Send{.method = "GET", .path = "/health", .body = "", .headers = {}});
  EXPECT_EQ(unready.status, 503);
  EXPECT_EQ(unready.body, R"({"error":{"message":"no model is ready on this computer","type":"unavailable"}})");
}

TEST_F(Router, CorsHeadersAndPreflight) {
  proxy.ctx->admission.allowed_origins.store(
      std::make_shared<const serve::OriginSet>(serve::OriginSet{"https://app.example"}));
  Got allowed = send(Send{.method = "GET", .path = "/health", .body = "", .headers = {{"Origin", "https://app.example"}}});
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(allowed.header("Access-Control-Expose-Headers"),
            "x-tessaryn-destination, x-tessaryn-model, x-tessaryn-name, x-tessaryn-step");
  Got trailing = send(Send{.method = "GET", .path = "/health", .body = "", .headers = {{"Origin", "https://app.example/"}}});
  EXPECT_EQ(trailing.status, 403);
  Got plain = send(Send{.method = "GET", .path = "/health", .body = "", .headers = {}});
  EXPECT_FALSE(plain.header("Access-Control-Allow-Origin"));

  Got pre = send(Send{.method = "OPTIONS",
                      .path = "/anything",
                      .body = "",
                      .headers = {{"Origin", "http://127.0.0.1:3000"},
                                  {"Access-Control-Request-Headers", "content-type, x-api-key"},
                                  {"Access-Control-Request-Private-Network", "true"}}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "content-type, x-api-key");
  EXPECT_EQ(pre.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
  Got capital = send(Send{.method = "OPTIONS", .path = "/", .body = "",
                          .headers = {{"Access-Control-Request-Private-Network", "True"}}});
  EXPECT_FALSE(capital.header("Access-Control-Allow-Private-Network"));
}

TEST_F(Router, AnotherDeviceNeedsACredentialAndPeerServing) {
  as_other_host();
  trust_signer();
  const std::string good = credential_for(signer);
  http::Headers with = {{"x-tavro-device-credential", good}};
  struct Case {
    const char* name;
    Send send;
    bool peer_serving;
    int status;
    std::string body;  // empty: not checked
  };
  const Case cases[] = {
      {"healthz without credential", {.method = "GET", .path = "/healthz", .body = "", .headers = {}}, false, 200,
       R"({"status":"ok"})"},
      {"health without credential", {.method = "GET", .path = "/health", .body = "", .headers = {}}, true, 401,
       kNoCredential},
      {"preflight without credential", {.method = "OPTIONS", .path = "/v1/models", .body = "", .headers = {}}, false,
       204, ""},
      {"valid credential while peer serving is off", {.method = "GET", .path = "/v1/models", .body = "", .headers = with},
       false, 401, kNoCredential},
      {"forged credential", {.method = "GET", .path = "/v1/models", .body = "",
                             .headers = {{"x-tavro-device-credential", good + "x"}}},
       true, 401, kNoCredential},
      {"Anthropic route refused in its shape", {.method = "POST", .path = "/v1/messages", .body = "{}", .headers = {}},
       true, 401, R"({"type":"error","error":{"type":"authentication_error","message":"Unauthorized"}})"},
      {"the offered names, sorted, with their model names",
       {.method = "GET", .path = "/v1/models", .body = "", .headers = with}, true, 200,
       R"({"object":"list","data":[{"id":"Alpha","object":"model","created":0,"owned_by":"tessaryn","name":"Alpha Model"},)"
       R"({"id":"m1","object":"model","created":0,"owned_by":"tessaryn","name":"Model One"},)"
       R"({"id":"zeta","object":"model","created":0,"owned_by":"tessaryn","name":"zeta"}]})"},
      {"healthz with only the status", {.method = "GET", .path = "/healthz", .body = "", .headers = with}, true, 200,
       R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    proxy.ctx->admission.peer_serving.store(c.peer_serving);
    Got g = send(c.send);
    EXPECT_EQ(g.status, c.status) << c.name;
    if (!c.body.empty()) EXPECT_EQ(g.body, c.body) << c.name;
  }
  proxy.ctx->admission.peer_serving.store(true);
  Got audio = send(Send{.method = "POST", .path = "/v1/audio/transcriptions", .body = "x", .headers = with});
  EXPECT_EQ(audio.status, 503);
  EXPECT_EQ(audio.header("x-tavro-peer-gate"), "model-not-offered");
  EXPECT_EQ(audio.body, "");
}

TEST_F(Router, TranscriptionsFromThisComputerReachTheEndpoint) {
  Got wrong = send(Send{.method = "POST", .path = "/v1/audio/transcriptions", .body = "x",
                        .headers = {{"Content-Type", "application/json"}}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body,
            R"({"error":{"message":"send the audio as multipart/form-data, in a field named file","type":"invalid_request_error"}})");
  proxy.ctx->admission.serving_state.store(std::make_shared<serve::ServingState>());
  Got none = send(Send{.method = "POST", .path = "/v1/audio/transcriptions", .body = "x", .headers = {}});
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.header("Vary"), "Origin");
}

// An app is noted as used by its inferences and transcriptions from this computer, not by its
// token counts nor by anything else it asks.
TEST_F(Router, AnAppsUseIsNotedByItsInferencesAndTranscriptions) {
  std::atomic<int> noted{0};
  proxy.ctx->admission.note_app_request = [&noted](std::optional<std::string_view>) { ++noted; };
  // No model serves here: each inference is refused at once, once it is noted.
  proxy.ctx->admission.serving.store(false);
  struct Case {
    const char* method;
    const char* path;
    bool noted;
  };
  const Case cases[] = {
      {"POST", "/v1/chat/completions", true},
      {"POST", "/v1/completions", true},
      {"POST", "/v1/messages", true},
      {"POST", "/v1/responses", true},
      {"POST", "/v1/audio/transcriptions", true},
      {"POST", "/v1/messages/count_tokens", false},
      {"POST", "/v1/responses/input_tokens", false},
      {"GET", "/v1/messages", false},
      {"GET", "/v1/models", false},
  };
  for (const auto& c : cases) {
    const int before = noted.load();
    (void)send(Send{.method = c.method, .path = c.path});
    EXPECT_EQ(noted.load() - before, c.noted ? 1 : 0) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace serve_test
