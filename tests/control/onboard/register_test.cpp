/*
 * Covers the three ways a device joins, which are a user's registration key, a headless
 * registration and enrolment with a fleet key. Each sends a JSON body and turns the reply into a
 * session: the identity first, then the transport and routes taken from the returned configuration
 * with their templates filled in, and the rest as the first configuration. The fixture runs each
 * call to its end against a fake API with a scripted reply. The last test checks the helpers
 * directly: reading the fleet key, choosing a device name and expanding templates.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fake_control_api.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/control/onboard/register.hpp"
#include "core/runtime/runtime.hpp"
#include "core/foundation/version.hpp"

namespace {

using namespace vurn_core;
using namespace vurn_core::control::onboard;
using vurn_test::FakeControlApi;

// The extra text goes in just before the closing brace, so it must begin with a comma. The label
// mixes a known template with an unknown one, and the logs route uses the same one twice.
json::Value blob(std::string extra = "") {
  return json::plain(*json::parse(
      R"({"schema_version":3,"transport":{"kind":"zenoh","endpoints":["tcp/${identity.device_id}:7447"],)"
      R"("username":"${identity.device_id}","password":"p"},"routes":{"logs":"${api_url}/${api_url}"},)"
      R"("label":"${identity.device_name} ${other.thing}")" +
      extra + "}"));
}

// Passing no configuration has to be explicit, since the default is the complete blob.
control::RegisterResponse reply(std::optional<std::string> name, std::optional<json::Value> config = blob()) {
  return control::RegisterResponse{"dk", "dev-9", std::string("org-1"), std::move(name), std::move(config)};
}

class Registration : public ::testing::Test {
 protected:
  Result<Session, CoreError> run(control::Call<Session> call) { return runtime::block_on(rt, std::move(call)); }
  // Assigning a fresh list drops replies left over from an earlier call.
  void script(control::RegisterResponse r) {
    auto lk = api.lock();
    api.scripts().registered = {std::move(r)};
  }
  runtime::Runtime rt;
  FakeControlApi api;
  vurn_test::TempDir root;
};

TEST_F(Registration, EachWayReturnsTheSession) {
  script(reply(std::string("reported")));
  // An empty name is still a name that was sent, so the body carries it as "" and the reported
  // name does not replace it.
  auto s = run(register_with_key(api, "ut", "rk", std::string("")));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->identity.device_id, "dev-9");
  EXPECT_EQ(s->identity.api_key, "dk");
  EXPECT_EQ(s->identity.api_url, api.api_base());
  EXPECT_EQ(s->identity.org_id, "org-1");
  EXPECT_FALSE(s->identity.device_name) << "the empty name sent stays; the reported one is not used";
  EXPECT_EQ(s->transport.username, "dev-9");
  EXPECT_EQ(s->transport.endpoints.at(0), "tcp/dev-9:7447");
  EXPECT_EQ(s->routes.logs, api.api_base() + "/" + api.api_base());
  ASSERT_TRUE(s->first_config);
  // Transport and routes have moved into the session and are gone from here. The device name in
  // the label expands to nothing, which leaves the leading blank, and the unknown template stays
  // as written.
  EXPECT_EQ(json::write_compact(*s->first_config), R"({"schema_version":3,"label":" ${other.thing}"})");
  const std::string version(agent_version());
  EXPECT_EQ(api.calls().back(), R"(register_with_key ut {"registration_key":"rk","name":"","device_type":"other",)"
                                R"("metadata":{"os":"Linux","arch":"x86_64","agent_version":")" + version + R"("}})");

  // Headless and enrolment: a real reported name wins; "unknown" or blank keeps the one sent.
  const std::vector<std::pair<std::optional<std::string>, std::string>> names = {
      {std::string("reported"), "reported"}, {std::string("unknown"), "mine"}, {std::string("  "), "mine"},
      {std::nullopt, "mine"}};
  for (const auto& [reported, want] : names) {
    // This one reply serves both the headless call and the enrolment below.
    script(reply(reported));
    auto h = run(register_headless(api, "rk", std::string("mine"), root.path()));
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->identity.device_name, want);
    auto e = run(enroll_with_fleet_key(api, std::string("mine"), "fk", root.path()));
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->identity.device_name, want);
  }
  auto calls = api.calls();
  // Only the start is compared, because the hash that follows is not a value the test fixes.
  EXPECT_EQ(calls.back().rfind("enroll fk {\"machine_id_hash\":", 0), 0u) << calls.back();
}

TEST_F(Registration, BodiesInWireOrder) {
  const std::string meta = R"("os":"Linux","arch":"x86_64","agent_version":")" + std::string(agent_version()) + "\"";
  // A missing host name is sent as an empty text, but an empty device name is left out altogether.
  EXPECT_EQ(json::write_compact(headless_body("m", std::nullopt, "")),
            R"({"machine_id_hash":"m","hostname":"","device_type":"other",)" + meta + "}");
  // A device name that is set goes to the very end, after the version.
  EXPECT_EQ(json::write_compact(headless_body("m", std::string("h"), "n")),
            R"({"machine_id_hash":"m","hostname":"h","device_type":"other",)" + meta + R"(,"device_name":"n"})");
  // Enrolment differs: the device name comes before the host name and is written even when empty.
  EXPECT_EQ(json::write_compact(enroll_body("m", "", std::nullopt)),
            R"({"machine_id_hash":"m","device_name":"","hostname":"",)" + meta + "}");
}

TEST_F(Registration, FailuresEndTheOperation) {
  struct Case {
    std::string name;
    Result<control::RegisterResponse, CoreError> reply;
    std::string error;
  };
  // An empty expected text means that only the failure itself is checked, as for the unsupported
  // schema version.
  const std::vector<Case> cases = {
      {"no blob", reply(std::nullopt, std::nullopt),
       "onboarding: Brennix returned no config blob on registration; cannot derive zenoh credentials"},
      {"blob not an object", reply(std::nullopt, json::Value(3)),
       "onboarding: Brennix returned a config blob that is not an object"},
      {"refused", fail(CoreError::brennix_api(401, "bad key")), "control api: 401 bad key"},
      {"schema", reply(std::nullopt, json::plain(*json::parse(R"({"schema_version":9})"))), ""},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the lock before the call below starts to use the API.
      auto lk = api.lock();
      api.scripts().registered = {c.reply};
    }
    auto r = run(register_headless(api, "rk", "box", root.path()));
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  {
    auto lk = api.lock();
    api.scripts().registered = {reply(std::nullopt, std::nullopt)};
  }
  // The text says "on enrollment" here, so the two ways of joining can be told apart by their
  // errors.
  EXPECT_EQ(run(enroll_with_fleet_key(api, "box", "fk", root.path())).error().text(),
            "onboarding: Brennix returned no config blob on enrollment; cannot derive zenoh credentials");
  const auto before = api.calls().size();
  // Nothing follows the prefix, so the path is empty and the message has a blank where it would
  // stand.
  EXPECT_EQ(run(enroll_with_fleet_key(api, "box", "file:", root.path()))
                .error()
                .text()
                .rfind("onboarding: could not read fleet key file : ", 0),
            0u);
  EXPECT_EQ(api.calls().size(), before) << "a fleet-key file that cannot be read sends nothing";
}

TEST(Onboarding, FleetKeysNamesAndTemplates) {
  vurn_test::TempDir dir;
  const auto key_file = dir.path() / "key";
  const auto blank_file = dir.path() / "blank";
  // The temporary stream closes at the end of the statement, so the text is on disk before the key
  // is read. Blanks and line ends around the key are trimmed, which turns the second file into an
  // empty key and thus an error.
  std::ofstream(key_file) << "  fk-1\n";
  std::ofstream(blank_file) << " \n\t";
  EXPECT_EQ(resolve_fleet_key("file:" + key_file.string()).value(), "fk-1");
  EXPECT_EQ(resolve_fleet_key("file:" + blank_file.string()).error().text(),
            "onboarding: fleet key file " + blank_file.string() + " is empty");
  // A folder is no empty key file: it is named for what it is.
  EXPECT_EQ(resolve_fleet_key("file:" + dir.path().string()).error().text(),
            "onboarding: could not read fleet key file " + dir.path().string() + ": Is a directory");
  // Without the "file:" prefix the text is the key itself and is not trimmed; "file" without its
  // colon is therefore a key too.
  EXPECT_EQ(resolve_fleet_key(" raw ").value(), " raw ");
  EXPECT_EQ(resolve_fleet_key("").value(), "");
  EXPECT_EQ(resolve_fleet_key("file").value(), "file");

  using O = std::optional<std::string>;
  // The host name is cut at its first dot before it is joined to the user.
  EXPECT_EQ(default_device_name(O("jo"), O("box.lan.example")), "jo@box");
  // Two characters are too short to stand alone, so a user "jo" without a host gets the fallback,
  // while the three of "joe" are enough.
  EXPECT_EQ(default_device_name(O("jo"), std::nullopt), "vurn-device");
  EXPECT_EQ(default_device_name(O("joe"), std::nullopt), "joe");
  // A host name that is too short gets a suffix instead of the fallback.
  EXPECT_EQ(default_device_name(std::nullopt, O("ab")), "ab-vurn");
  EXPECT_EQ(default_device_name(std::nullopt, O("abc.d")), "abc");
  // Cutting at the first dot would leave nothing, so the whole name is kept.
  EXPECT_EQ(default_device_name(std::nullopt, O(".hidden")), ".hidden");
  EXPECT_EQ(default_device_name(std::nullopt, std::nullopt), "vurn-device");
  // The person the settings name, on this computer.
  EXPECT_EQ(default_device_name(O("jo")).rfind("jo", 0), 0u);

  EXPECT_EQ(default_or_known(O("real"), "fb"), "real");
  // Blanks around a real name are kept.
  EXPECT_EQ(default_or_known(O(" real "), "fb"), " real ");
  EXPECT_EQ(default_or_known(O("unknown"), "fb"), "fb");

  Identity id{"d", "k", "https://u", std::nullopt, std::nullopt};
  json::Value v = json::plain(*json::parse(R"({"${identity.device_id}":["${identity.device_name}",1,"$x"],"s":"${api_url}${api_url}"})"));
  expand_identity_templates(v, id);
  // Member names are not expanded, a missing device name becomes "unknown", and a dollar sign
  // without a template stays.
  EXPECT_EQ(json::write_compact(v), R"({"${identity.device_id}":["unknown",1,"$x"],"s":"https://uhttps://u"})");

  // The key is filled in only in the transport's credentials of the configuration.
  json::Value cmd = json::plain(*json::parse(
      R"({"alias":"${identity.api_key}","agent_config":{"note":"${identity.api_key}","transport":{"username":"${identity.device_id}","password":"${identity.api_key}","endpoints":["${identity.api_key}"]}}})"));
  // The path says where the configuration sits inside the command, so the transport is looked for
  // below it. The endpoints keep the template although they are part of the transport; only the
  // login fields are filled in.
  expand_identity_templates(cmd, id, "/agent_config");
  EXPECT_EQ(json::write_compact(cmd),
            R"({"alias":"${identity.api_key}","agent_config":{"note":"${identity.api_key}","transport":{"username":"d","password":"k","endpoints":["${identity.api_key}"]}}})");
  json::Value doc = json::plain(*json::parse(R"({"transport":{"password":"${identity.api_key}"},"x":"${identity.api_key}"})"));
  // Without a path the document itself is the configuration, so its own transport gets the key.
  expand_identity_templates(doc, id);
  EXPECT_EQ(json::write_compact(doc), R"({"transport":{"password":"k"},"x":"${identity.api_key}"})");
}

}  // namespace
