/*
 * Checks the control client from both ends: the requests it puts on the wire and what it makes of
 * the replies. The wire tests share a runtime and a fake server; a test sets the server's reply,
 * runs a call to its end and compares the recorded request or the resulting error. One test brings
 * its own listener, because it needs a connection that closes before any reply. The message tests
 * at the end need no network and feed statuses and bodies straight to the readers.
 */
#include <functional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "tests/support/fake_brennix.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/control/client.hpp"
#include "core/facts/facts.hpp"
#include "core/json/write.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/foundation/version.hpp"

namespace {

using namespace vurn_core;
using namespace vurn_core::control;
using vurn_test::FakeBrennix;

// The default device id holds a space on purpose, so it shows up as dev%201 in each path built
// from it and a missing encoding is noticed.
Identity identity(std::string base, std::string device = "dev 1") {
  return Identity{std::move(device), "dk-secret", std::move(base), std::nullopt, std::nullopt};
}

class ControlWire : public ::testing::Test {
 protected:
  // Turns a client call into a plain result by blocking the test's thread until the call has
  // finished on the fixture's runtime.
  template <class T>
  Result<T, CoreError> run(boost::asio::awaitable<Result<T, CoreError>> call) {
    return runtime::block_on(rt, std::move(call));
  }
  // The identity points at the fake server, and its base wins over the default one passed beside
  // it, so no request of this client goes to the real service.
  std::shared_ptr<ControlClient> device_client() {
    return build_control_client(rt.executor(), identity(fake.base()), facts::kDefaultApiBase,
                                vurn_core::runtime::Clock::system());
  }
  // Without an identity the client goes to the base the settings name.
  std::shared_ptr<ControlClient> onboarding_client() {
    return build_control_client(rt.executor(), std::nullopt, fake.base(), vurn_core::runtime::Clock::system());
  }
  FakeBrennix::Seen only_request() {
    auto seen = fake.seen_requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? FakeBrennix::Seen{} : seen.back();
  }

  // Declared before fake, which takes its executor. Members are destroyed in reverse order, so the
  // server is gone before the runtime it runs on.
  runtime::Runtime rt;
  FakeBrennix fake{rt.executor()};
};

TEST(ControlClientUrls, PathSegmentsAndBases) {
  // A slash inside an id becomes %2F so that it can't start a new path segment, and the two UTF-8
  // bytes of the last letter are escaped one by one.
  EXPECT_EQ(encode_path_segment("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  EXPECT_EQ(encode_path_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(encode_path_segment(""), "");
  // The settings' base serves a client without an identity; an identity's stored base wins, as it is.
  EXPECT_EQ(control_api_base(std::nullopt, "https://api.example/x"), "https://api.example/x");
  EXPECT_EQ(control_api_base(identity("https://id.example/v1/"), "https://api.example/x"),
            "https://id.example/v1/");
  runtime::Runtime rt;
  auto c = build_control_client(rt.executor(), identity("https://api.example/v1/"), "https://api.example/x",
                                vurn_core::runtime::Clock::system());
  // The base is joined without tidying: its closing slash meets the path's opening one and both
  // stay, giving v1//agent.
  EXPECT_EQ(c->agent_url("/available-models").value(), "https://api.example/v1//agent/dev%201/available-models");
  auto none = build_control_client(rt.executor(), std::nullopt, "https://api.example/x",
                                   vurn_core::runtime::Clock::system());
  EXPECT_EQ(none->api_base(), "https://api.example/x");
  // The path needs the device id, so without an identity there is an error in place of a URL.
  EXPECT_EQ(none->agent_url("").error().text(), "not onboarded");
}

TEST(ControlClientUrls, CredentialsGoOnlyToHttpsOrLoopback) {
  // The scheme is compared without regard to case. Plain http passes only when the whole host is a
  // loopback name or address, so 127.0.0.1.evil.example fails although it begins like one, and
  // loopback doesn't help a scheme such as ftp.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example/v1", true},       {"HTTPS://api.example", true},
      {"http://127.0.0.1:9/x", true},          {"http://[::1]:9", true},
      {"http://localhost:9", true},            {"http://api.example/v1", false},
      {"http://127.0.0.1.evil.example", false}, {"ftp://127.0.0.1", false},
  };
  for (const auto& [base, allowed] : cases) {
    // The result is the error itself, so an empty one means that the base is allowed.
    auto refused = refuse_api_base(base);
    EXPECT_EQ(!refused.has_value(), allowed) << base;
    if (refused) {
      EXPECT_EQ(refused->text(), "http: refusing to send credentials to " + base + ": only https:// or a loopback host");
    }
  }
}

TEST_F(ControlWire, EachCallsRequestOnTheWire) {
  // One call with the request expected from it. Empty strings mean that the header or body must be
  // absent. The reply defaults to an empty object, which is enough for the calls that need no
  // field from it.
  struct Case {
    std::string name;
    std::function<Result<void, CoreError>(ControlClient&)> call;
    std::string method, target, authorization, content_type, body;
    std::string reply = "{}";
  };
  // Drops the value of a result and keeps its error, so calls with different result types fit the
  // one function type in the table. Calls that already return no value are used without it.
  auto v = [](auto r) -> Result<void, CoreError> {
    if (!r) return fail(std::move(r).error());
    return {};
  };
  // Taken from the program and not written out, so the expected bodies stay right when the version
  // changes.
  const std::string version(agent_version());
  // The authorization column shows whose key goes where: calls about the device itself carry the
  // device key, the registration steps carry the token or key passed in, and the device code,
  // token poll, activation and version calls carry none.
  std::vector<Case> cases = {
      {"device code", [&](ControlClient& c) { return v(run(c.start_device_code(client_metadata("n", ClientKind::Cli, std::nullopt), kCallTimeout))); },
       "POST", "/auth/device/code", "", "application/json",
       R"({"client_metadata":{"device_name":"n","os":"Linux","vurn_version":")" + version + R"(","client":"cli"}})",
       R"({"device_code":"d","user_code":"u","verification_uri":"https://v"})"},
      {"token", [&](ControlClient& c) { return v(run(c.poll_device_token("dc"))); }, "POST", "/auth/device/token", "",
       "application/json", R"({"device_code":"dc","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})",
       R"({"access_token":"t"})"},
      {"mint", [&](ControlClient& c) { return v(run(c.mint_registration_key("ut"))); }, "POST",
       "/devices/registration-keys", "Bearer ut", "application/json",
       R"({"ttl_hours":1,"registration_source":"onboarding_wizard"})", R"({"registration_key":"rk"})"},
      {"register", [&](ControlClient& c) { return v(run(c.register_with_key("ut", json::Value::object({{"a", 1}})))); },
       "POST", "/devices/register-with-key", "Bearer ut", "application/json", R"({"a":1})",
       R"({"api_key":"k","device_id":"d"})"},
      {"activate", [&](ControlClient& c) { return v(run(c.activate_with_key("d/1", "rk"))); }, "POST",
       "/agent/activate-with-key", "", "application/json",
       R"({"device_id":"d/1","registration_key":"rk","device_type":"edge_device"})", R"({"api_key":"k"})"},
      {"headless", [&](ControlClient& c) { return v(run(c.register_headless("rk", json::Value::object({{"b", 2}})))); },
       "POST", "/devices/headless/register-with-reg-key", "Bearer rk", "application/json", R"({"b":2})",
       R"({"api_key":"k","device_id":"d"})"},
      {"enroll", [&](ControlClient& c) { return v(run(c.enroll("fk", json::Value::object()))); }, "POST",
       "/devices/enroll", "Bearer fk", "application/json", "{}", R"({"api_key":"k","device_id":"d"})"},
      {"deregister", [&](ControlClient& c) { return run(c.deregister()); }, "DELETE", "/agent/dev%201", "Bearer dk-secret",
       "", ""},
      {"models", [&](ControlClient& c) { return v(run(c.available_models())); }, "GET",
       "/agent/dev%201/available-models", "Bearer dk-secret", "", "", R"({"models":[]})"},
      {"provider key", [&](ControlClient& c) { return v(run(c.provider_key("k 1/x"))); }, "GET",
       "/agent/dev%201/provider-keys/k%201%2Fx", "Bearer dk-secret", "", "", R"({"api_key":"pk"})"},
      {"credential", [&](ControlClient& c) { return v(run(c.membership_credential())); }, "GET",
       "/agent/dev%201/membership-credential", "Bearer dk-secret", "", "",
       R"({"credential":"c","kid":"k","expires_at":"2030-01-01T00:00:00Z"})"},
      {"keys", [&](ControlClient& c) { return v(run(c.verification_keys())); }, "GET",
       "/agent/dev%201/org-verification-keys", "Bearer dk-secret", "", "",
       R"({"owner":"o","issuer":"i","audience":"a","keys":[]})"},
      {"deploy", [&](ControlClient& c) { return v(run(c.request_deploy("org/m"))); }, "POST",
       "/agent/dev%201/models/org%2Fm/request-deploy", "Bearer dk-secret", "", ""},
      {"uninstalled", [&](ControlClient& c) { return run(c.report_uninstalled("m")); }, "POST",
       "/agent/dev%201/models/m/uninstalled", "Bearer dk-secret", "", ""},
      {"offline", [&](ControlClient& c) { return run(c.mark_offline()); }, "PUT", "/agent/dev%201/status",
       "Bearer dk-secret", "application/json", R"({"status":"offline","agent_version":")" + version + R"("})"},
      {"latest", [&](ControlClient& c) { return v(run(c.latest_version(std::nullopt))); }, "GET",
       "/devices/agent/latest-version", "", "", "", R"({"latest_version":"9.9.9"})"},
  };
  auto client = device_client();
  for (const auto& c : cases) {
    fake.set_reply(200, c.reply);
    // The server's record grows over the whole loop, so the count from before shows that this call
    // sent exactly one request and that the last entry belongs to it.
    const auto before = fake.seen_requests().size();
    auto r = c.call(*client);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto seen = fake.seen_requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const auto& s = seen.back();
    EXPECT_EQ(s.method, c.method) << c.name;
    EXPECT_EQ(s.target, c.target) << c.name;
    EXPECT_EQ(s.authorization, c.authorization) << c.name;
    EXPECT_EQ(s.content_type, c.content_type) << c.name;
    EXPECT_EQ(s.body, c.body) << c.name;
    EXPECT_FALSE(s.has_user_agent) << c.name << ": no header of the client's own";
    // A POST without a body, such as the deploy request, still has to state a length of 0.
    if (c.method == "POST" && c.body.empty()) EXPECT_EQ(s.content_length, "0") << c.name;
  }
  // Only builds the address and the time limit, with no request and nothing to wait for. The path
  // begins with the model, not the agent, and both ids are encoded. The limit of 86400 seconds is
  // one day.
  auto d = client->model_download("m 1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->url, fake.base() + "/models/m%201/download/dev%201/agent");
  EXPECT_EQ(d->total_timeout, std::chrono::seconds(86400));
}

TEST_F(ControlWire, RefusalsAndUnreadableReplies) {
  auto client = device_client();
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A status other than 200 is reported with its number and body, and a byte that isn't valid
  // UTF-8 becomes the replacement character. With a 200 the body has to parse in full: a
  // fractional size or text after the closing brace is an error.
  const std::vector<Case> models = {
      {500, "oops", "control api: 500 oops"},
      {404, "", "control api: 404 "},
      {403, "bad \xFF byte", "control api: 403 bad \xEF\xBF\xBD byte"},
      {200, "not json", "http: error decoding response body: expected"},
      {200, R"({"models":[{"model_id":"a","display_name":"A","model_type":"t","size_bytes":1.5,"filename_on_server":"f"}]})",
       "http: error decoding response body: invalid type: floating point `1.5`, expected u64"},
      {200, R"({"models":[]} x)", "http: error decoding response body: trailing characters"},
  };
  for (const auto& c : models) {
    fake.set_reply(c.status, c.body);
    auto r = run(client->available_models());
    ASSERT_FALSE(r) << c.body;
    // Only the beginning is compared, as long as the expected text, so the rest of the parser's
    // message, such as a position, is left open.
    EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want) << c.body;
  }
  // An empty list of models is a valid answer and no error.
  fake.set_reply(200, R"({"models":[]})");
  auto empty = run(client->available_models());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->models.empty());

  // The refresh calls take 200 only; their own statuses are answers, the rest refusals.
  const std::vector<std::tuple<int, bool, std::string>> keys = {
      {204, false, "control api: 204 "}, {401, true, ""}, {403, true, ""}, {404, true, ""},
      {503, true, ""}, {500, false, "control api: 500 nope"},
  };
  // For each status: whether provider_key returns a result, and the error text if it doesn't. Even
  // 204 is refused, and its message ends after the number because such a reply carries no body.
  for (const auto& [status, answer, want] : keys) {
    fake.set_reply(status, "nope");
    auto k = run(client->provider_key("k"));
    ASSERT_EQ(static_cast<bool>(k), answer) << status;
    if (answer) {
      EXPECT_EQ(k->status, status);
      // The caller gets the status with no value, so it has to look at the status before it uses
      // the key.
      EXPECT_FALSE(k->value);
    } else {
      EXPECT_EQ(k.error().text(), want);
    }
    // The same reply is put to the other refresh call, whose set is smaller: 403 and 503 are
    // answers here, while 401 and 404, which provider_key accepts, are errors.
    auto cred = run(client->membership_credential());
    ASSERT_EQ(static_cast<bool>(cred), status == 403 || status == 503) << status;
  }
  // A reply that breaks off mid-body is a transport failure.
  fake.script("GET", "/agent/dev%201/available-models", {200, R"({"models":[]})", FakeBrennix::Mode::Cut});
  auto cut = run(client->available_models());
  ASSERT_FALSE(cut);
  // The scripted body would parse if it came through whole, so the error can only stem from the
  // cut, and its kind has to be the transport one.
  EXPECT_TRUE(cut.error().is(ErrorKind::Http)) << cut.error().text();
}

TEST_F(ControlWire, NoIdentitySendsNothingAndRefusedBaseSendsNothing) {
  auto none = onboarding_client();
  EXPECT_EQ(none->api_base(), fake.base());
  // These calls need the device's id and key, so they fail before a connection is opened.
  EXPECT_EQ(run(none->available_models()).error().text(), "not onboarded");
  EXPECT_EQ(run(none->deregister()).error().text(), "not onboarded");
  EXPECT_EQ(run(none->provider_key("k")).error().text(), "not onboarded");
  EXPECT_EQ(none->model_download("m").error().text(), "not onboarded");
  // This base comes from a stored identity and is still checked: plain http to a host that isn't
  // loopback is refused when the call is made, while building the client succeeds.
  auto plain = build_control_client(rt.executor(), identity("http://api.example/v1"), facts::kDefaultApiBase,
                                    vurn_core::runtime::Clock::system());
  auto r = run(plain->register_with_key("ut", json::Value::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "http: refusing to send credentials to http://api.example/v1: only https:// or a loopback host");
  // The client without an identity points at the fake server, so a request that slipped out would
  // be counted here.
  EXPECT_EQ(fake.requests(), 0);
}

TEST_F(ControlWire, DeregistrationStatusesAndRetry) {
  auto client = device_client();
  // An empty text means success. Besides 200 and 204, a 401 or 404 also counts as deregistered;
  // other refusals are passed on as errors.
  const std::vector<std::pair<int, std::string>> cases = {
      {200, ""}, {204, ""}, {401, ""}, {404, ""}, {500, "control api: 500 down"}, {409, "control api: 409 down"}};
  for (const auto& [status, want] : cases) {
    fake.set_reply(status, "down");
    const int before = fake.requests();
    auto r = run(client->deregister());
    // Exactly one request per status, even for 500: a reply of any kind in this table ends the
    // call, and the retry is kept for connections that fail.
    EXPECT_EQ(fake.requests(), before + 1) << status;
    if (want.empty()) {
      EXPECT_TRUE(r) << status;
    } else {
      ASSERT_FALSE(r) << status;
      EXPECT_EQ(r.error().text(), want);
    }
  }
  // Nothing listens: two attempts, one warning, the second error.
  log::Capture cap;
  auto gone = build_control_client(rt.executor(), identity("http://127.0.0.1:1"), facts::kDefaultApiBase,
                                   vurn_core::runtime::Clock::system());
  auto r = run(gone->deregister());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Http));
  auto warns = cap.at(log::Level::Warn, "deregister failed; retrying once");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "vurn_core::control");
  // The device key is part of the failed requests, so the fields of each captured record are
  // searched for it.
  for (const auto& rec : cap.records()) {
    for (const auto& [k, val] : rec.fields) EXPECT_EQ(val.find("dk-secret"), std::string::npos);
  }
}

// A listener that closes its first connection unanswered and answers the second with 204.
TEST(ControlDeregister, RetriedOnceAfterAConnectionCutBeforeTheReply) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor already listens when its constructor
  // returns, so the client can connect even before the thread reaches accept.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // Written by the server thread and read by the test only after join, which makes a plain int
  // sufficient.
  int accepted = 0;
  std::thread server([&] {
    for (; accepted < 2; ++accepted) {
      asio::ip::tcp::socket sock(io);
      // Errors go into this code and aren't thrown, because an exception that left the thread's
      // function would end the whole test program.
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      if (ec) return;
      // Leaving the round destroys the socket, which closes the connection, and still counts it
      // through the loop's increment.
      if (accepted == 0) continue;  // closed without a reply
      asio::streambuf head;
      // Takes in the request up to the blank line that ends its headers before answering. A
      // deregistration has no body, so nothing more follows.
      asio::read_until(sock, head, "\r\n\r\n", ec);
      asio::write(sock, asio::buffer(std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")), ec);
    }
  });
  runtime::Runtime rt;
  log::Capture cap;
  auto client = build_control_client(rt.executor(), identity("http://127.0.0.1:" + std::to_string(port)),
                                     facts::kDefaultApiBase, vurn_core::runtime::Clock::system());
  auto r = runtime::block_on(rt, client->deregister());
  // The thread ends once it has taken both connections, so this also waits for the second attempt.
  server.join();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(cap.count(log::Level::Warn, "deregister failed; retrying once"), 1u);
}

TEST(ControlMessages, TokenPollOutcomes) {
  using O = TokenPoll::Outcome;
  // With an outcome set, the poll has to succeed with it; with none, it has to fail with exactly
  // the given text.
  struct Case {
    int status;
    std::string body;
    std::optional<O> outcome;
    std::string error;
  };
  // The error word counts only inside "detail"; the same word at the top level is an ordinary
  // refusal. Pending means wait under 400 and 403 alike, and 429 means slow down even with an
  // empty body. In the second row the reader notices the missing field at the closing brace, which
  // is the 13th character.
  const std::vector<Case> cases = {
      {200, R"({"access_token":"t"})", O::Token, ""},
      {200, R"({"token":"t"})", std::nullopt, "http: error decoding response body: missing field `access_token` at line 1 column 13"},
      {400, R"({"detail":{"error":"authorization_pending"}})", O::Wait, ""},
      {403, R"({"detail":{"error":"authorization_pending"}})", O::Wait, ""},
      {400, R"({"detail":{"error":"slow_down"}})", O::SlowDown, ""},
      {429, "", O::SlowDown, ""},
      {400, R"({"detail":{"error":"access_denied"}})", std::nullopt, "onboarding: authorization denied"},
      {400, R"({"detail":{"error":"expired_token"}})", std::nullopt, "onboarding: device code expired"},
      {400, R"({"error":"authorization_pending"})", std::nullopt, R"(control api: 400 {"error":"authorization_pending"})"},
      {400, "<html>", std::nullopt, "control api: 400 <html>"},
      {400, R"({"detail":{"error":"other"}})", std::nullopt, R"(control api: 400 {"detail":{"error":"other"}})"},
      {502, "bad \xff gateway", std::nullopt, "control api: 502 bad \xEF\xBF\xBD gateway"},
  };
  for (const auto& c : cases) {
    auto r = read_token_poll(c.status, c.body);
    if (c.outcome) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->outcome, *c.outcome) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ControlMessages, ReplyReadersAndBodies) {
  // An empty text marks a body that must be accepted. A null interval reads as absent and the
  // unknown member x is ignored, but a fraction, a negative number or a field given twice makes
  // the whole reply unreadable.
  const std::vector<std::pair<std::string, std::string>> grants = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":null,"x":[1]})", ""},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"device_code":"d","device_code":"d","user_code":"u","verification_uri":"v"})", "duplicate field `device_code`"},
  };
  for (const auto& [body, want] : grants) {
    auto g = read_reply<DeviceCodeGrant>(body);
    if (want.empty()) {
      ASSERT_TRUE(g) << body;
      EXPECT_FALSE(g->interval);
    } else {
      ASSERT_FALSE(g) << body;
      // Searches within the message, as the reader may put other words around this part.
      EXPECT_NE(g.error().text().find(want), std::string::npos) << g.error().text();
    }
  }
  auto reg = read_reply<RegisterResponse>(R"({"api_key":"k","device_id":"d","org_id":null,"config":null})");
  ASSERT_TRUE(reg);
  // A null member and one that is left out, like device_name, give the same empty value.
  EXPECT_FALSE(reg->org_id);
  EXPECT_FALSE(reg->device_name);
  EXPECT_FALSE(reg->config);
  EXPECT_NE(read_reply<RegisterResponse>(R"({"api_key":"k"})").error().text().find("missing field `device_id`"),
            std::string::npos);
  EXPECT_TRUE(read_reply<ActivateResponse>(R"({"api_key":"k","device_id":"ignored"})"));
  EXPECT_FALSE(read_reply<DeployRequested>("{}")->already_installed());
  EXPECT_TRUE(read_reply<DeployRequested>(R"({"status":"already_installed"})")->already_installed());
  // A missing detail reads as empty text, but one of another type is an error and isn't treated as
  // missing.
  EXPECT_EQ(read_reply<Detail>("{}")->detail, "");
  EXPECT_FALSE(read_reply<Detail>(R"({"detail":{}})"));

  // The word is found in any letter case, but only in a text under "detail". An object there, or a
  // bare body that isn't a JSON object, doesn't count.
  EXPECT_TRUE(refusal_names_organization(R"({"detail":"Not in ORGANIZATION"})"));
  EXPECT_FALSE(refusal_names_organization(R"({"detail":{"organization":1}})"));
  EXPECT_FALSE(refusal_names_organization("organization"));
  EXPECT_EQ(control_error_detail(CoreError::brennix_api(400, R"({"detail":"no room"})")), "no room");
  EXPECT_FALSE(control_error_detail(CoreError::brennix_api(400, R"({"detail":{"error":"x"}})")));

  // The body already has an agent_version: its value is overwritten in its old place, x stays as
  // it is, and os and arch are added at the end. The expected text holds on Linux with x86_64.
  json::Value body = json::Value::object({{"agent_version", "old"}, {"x", 1}});
  EXPECT_EQ(json::write_compact(add_device_metadata(body)),
            R"({"agent_version":")" + std::string(agent_version()) + R"(","x":1,"os":"Linux","arch":"x86_64"})");
  // A value that isn't an object has no place for members and comes back unchanged.
  EXPECT_EQ(add_device_metadata(json::Value(3)), json::Value(3));
  // The hostname is added only when one is given; the device code call above passes none and its
  // body has no such key.
  EXPECT_EQ(json::write_compact(client_metadata("n", ClientKind::Desktop, std::string("h"))),
            R"({"device_name":"n","os":"Linux","vurn_version":")" + std::string(agent_version()) +
                R"(","client":"desktop","hostname":"h"})");
}

}  // namespace
