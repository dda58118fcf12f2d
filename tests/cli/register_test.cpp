// `setup` and `register` through the command runner, against the fake Brennix on loopback (the
// API base the settings name) and, where a running agent matters, the scripted agent: the
// ways of each command, the device-code sign-in on the manual clock, the finishing step's
// situations, the "file:" form of the secrets, and that no secret reaches what is printed.

#include <sys/stat.h>

#include "app/src/register.hpp"
#include "core/foundation/version.hpp"
#include "core/state/session.hpp"
#include "core/foundation/log.hpp"
#include "tests/cli/harness.hpp"

namespace {

using namespace vurn_test;
using namespace tessaryn;
namespace fs = std::filesystem;

constexpr const char* kBlob =
    R"({"schema_version":3,"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7447"],)"
    R"("username":"${identity.device_id}","password":"p"},"routes":{"logs":"${api_url}/logs"}})";

std::string registered(const std::string& device, const std::string& config = kBlob) {
  return fmt::format(R"({{"api_key":"dk-{}","device_id":"{}","org_id":"org-1","device_name":null,"config":{}}})",
                     device, device, config);
}

const std::string kGrantComplete =
    R"({"device_code":"dc-1","user_code":"WXYZ-1234","verification_uri":"https://b.test/device",)"
    R"("verification_uri_complete":"https://b.test/device?code=WXYZ-1234","interval":1})";
const std::string kGrantPlain =
    R"({"device_code":"dc-1","user_code":"WXYZ-1234","verification_uri":"https://b.test/device"})";

// A harness whose Brennix is the fake one for every client built without a session.
struct Onboarding {
  CliHarness h;
  FakeBrennix& brennix = h.brennix.emplace(h.runtime.executor());
  ScopedEnv no_fleet{"TESSARYN_FLEET_KEY", std::nullopt};
  ScopedEnv no_reg{"TESSARYN_REGISTRATION_KEY", std::nullopt};
  ScopedEnv no_dev{"TESSARYN_DEV_RUN", std::nullopt};

  Onboarding() {
    h.ctx.settings.api_base = brennix.base();
    for (const char* path : {"/devices/headless/register-with-reg-key", "/devices/enroll", "/devices/register-with-key"}) {
      brennix.answer("POST", path, {200, registered("dev-9")});
    }
    brennix.answer("POST", "/agent/activate-with-key", {200, R"({"api_key":"dk-act","org_id":"org-1","config":)" + std::string(kBlob) + "}"});
    brennix.answer("PUT", "/agent/dev-9/status", {204, ""});
  }
  CommandResult setup(SetupArgs a) { return h.run(CliCommand{CliCommand::Setup{std::move(a)}}); }
  CommandResult reg(std::optional<std::string> key, std::optional<std::string> fleet = std::nullopt,
                    std::optional<std::string> name = std::nullopt) {
    return h.run(CliCommand{CliCommand::Register{std::move(key), std::move(fleet), std::move(name)}});
  }
  // "METHOD /target Authorization" of every request.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& s : brennix.seen_requests()) out.push_back(s.method + " " + s.target + " " + s.authorization);
    return out;
  }
  std::string body_of(const std::string& target) const {
    for (const auto& s : brennix.seen_requests()) {
      if (s.target == target) return s.body;
    }
    return "";
  }
  std::optional<vc::state::session::Session> stored() const {
    auto s = vc::state::session::load_session(h.root());
    return s ? *s : std::nullopt;
  }
};

const std::string kOnboarded =
    "onboarded as device dev-9\nstart the agent with: tessaryn run   (or: tessaryn service install)\n";

TEST(Setup, EachWayAndItsOrder) {
  {
    Onboarding o;  // a fleet key wins over a registration key beside it
    ASSERT_TRUE(o.setup(SetupArgs{"rk", std::nullopt, std::nullopt, "fk", std::nullopt})) << o.h.err.str();
    EXPECT_EQ(o.seen(), (std::vector<std::string>{"POST /devices/enroll Bearer fk", "PUT /agent/dev-9/status Bearer dk-dev-9"}));
    EXPECT_EQ(o.h.out.str(), kOnboarded);
  }
  {
    Onboarding o;  // a device id activates; the token and the name are ignored
    ASSERT_TRUE(o.setup(SetupArgs{"rk", "tok", "dev-9", std::nullopt, "name"})) << o.h.err.str();
    EXPECT_EQ(o.seen(), (std::vector<std::string>{"POST /agent/activate-with-key ", "PUT /agent/dev-9/status Bearer dk-act"}));
    EXPECT_EQ(o.body_of("/agent/activate-with-key"),
              R"({"device_id":"dev-9","registration_key":"rk","device_type":"edge_device"})");
    auto s = o.stored();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->identity.api_key, "dk-act");
    EXPECT_FALSE(s->identity.device_name) << "an activated device has no name";
    struct stat st {};
    ASSERT_EQ(::stat(vc::state::session::session_path(o.h.root()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    Onboarding o;  // a token registers with it
    ASSERT_TRUE(o.setup(SetupArgs{"rk", "tok", std::nullopt, std::nullopt, "box"})) << o.h.err.str();
    EXPECT_EQ(o.seen().at(0), "POST /devices/register-with-key Bearer tok");
    EXPECT_NE(o.body_of("/devices/register-with-key").find(R"("registration_key":"rk","name":"box")"), std::string::npos);
  }
}

TEST(Setup, WithoutARegistrationKeyIsTheUsageAndSendsNothing) {
  for (bool with_variables : {false, true}) {
    Onboarding o;
    std::optional<ScopedEnv> fleet, reg;
    if (with_variables) {
      fleet.emplace("TESSARYN_FLEET_KEY", "fk");
      reg.emplace("TESSARYN_REGISTRATION_KEY", "rk");
    }
    auto r = o.setup(SetupArgs{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "n"});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().usage_text());
    EXPECT_EQ(*r.error().usage_text(),
              "usage: tessaryn setup --registration-key <key> [--token <jwt>] [--device-name <n>] |  "
              "--registration-key <key> --device-id <id>  |  --fleet-key <key|file:path>\n");
    std::ostringstream err;
    EXPECT_EQ(exit_status(r, err), 2);
    EXPECT_EQ(err.str(), *r.error().usage_text());
    EXPECT_EQ(o.brennix.requests(), 0);
    EXPECT_FALSE(fs::exists(vc::state::session::session_path(o.h.root())));
  }
}

TEST(Setup, TheDeviceCodeSignIn) {
  struct Case {
    std::string grant;
    std::chrono::seconds interval;
    std::string instructions;
  };
  const std::vector<Case> cases = {
      {kGrantComplete, std::chrono::seconds(1),
       "To authorize this device, open:\n\n    https://b.test/device?code=WXYZ-1234\n\n"
       "and approve the request (it should show code WXYZ-1234).\n\n"},
      {kGrantPlain, std::chrono::seconds(5), "To authorize this device, open:\n\n    https://b.test/device\n\nand enter the code: WXYZ-1234\n\n"},
  };
  for (const auto& c : cases) {
    Onboarding o;
    o.brennix.script("POST", "/auth/device/code", {200, c.grant});
    o.brennix.script("POST", "/auth/device/token", {400, R"({"detail":{"error":"authorization_pending"}})"});
    o.brennix.script("POST", "/auth/device/token", {200, R"({"access_token":"user-at"})"});
    auto r = o.h.run_driven(CliCommand{CliCommand::Setup{SetupArgs{"rk", std::nullopt, std::nullopt, std::nullopt, "box"}}},
                            c.interval);
    ASSERT_TRUE(r) << CliHarness::error_of(r);
    EXPECT_EQ(o.h.out.str(), c.instructions + "Waiting for authorization...\n" + kOnboarded);
    const auto seen = o.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "POST /auth/device/code ");
    EXPECT_EQ(seen[1], "POST /auth/device/token ");
    EXPECT_EQ(seen[3], "POST /devices/register-with-key Bearer user-at");
    EXPECT_EQ(o.body_of("/auth/device/token"),
              R"({"device_code":"dc-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    EXPECT_NE(o.body_of("/auth/device/code").find(R"({"client_metadata":{"device_name":"box","os":"Linux",)"),
              std::string::npos);
  }
}

TEST(Setup, ASignInThatEndsFailsTheCommandAndWritesNothing) {
  struct Case {
    std::string name;
    FakeBrennix::Reply code;
    FakeBrennix::Reply token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"denied", {200, kGrantComplete}, {400, R"({"detail":{"error":"access_denied"}})"}, "onboarding: authorization denied"},
      {"expired", {200, kGrantComplete}, {400, R"({"detail":{"error":"expired_token"}})"}, "onboarding: device code expired"},
      {"code directly under detail", {200, kGrantComplete}, {400, R"({"detail":"authorization_pending"})"},
       R"(control api: 400 {"detail":"authorization_pending"})"},
      {"first code request 500, not retried", {500, "boom"}, {200, "{}"}, "control api: 500 boom"},
  };
  for (const auto& c : cases) {
    Onboarding o;
    o.brennix.answer("POST", "/auth/device/code", c.code);
    o.brennix.answer("POST", "/auth/device/token", c.token);
    auto r = o.h.run_driven(CliCommand{CliCommand::Setup{SetupArgs{"rk", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
                            std::chrono::seconds(1));
    EXPECT_EQ(CliHarness::error_of(r), c.error) << c.name;
    EXPECT_FALSE(fs::exists(vc::state::session::session_path(o.h.root()))) << c.name;
    for (const auto& s : o.seen()) EXPECT_EQ(s.find("/devices/"), std::string::npos) << c.name;
  }
  // A 503 first: asked once more (the second answer final), no third request.
  Onboarding o;
  o.brennix.answer("POST", "/auth/device/code", {503, "busy"});
  auto r = o.setup(SetupArgs{"rk", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(CliHarness::error_of(r), "control api: 503 busy");
  EXPECT_EQ(o.brennix.requests(), 2);
}

TEST(Register, TheKeysAndWhereTheyComeFrom) {
  {
    Onboarding o;  // no key at all: the usage text, nothing sent
    auto r = o.reg(std::nullopt);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().usage_text());
    EXPECT_EQ(*r.error().usage_text(),
              "usage: tessaryn register --registration-key <KEY> [--device-name <n>]  |  --fleet-key <KEY|file:path>\n"
              "keys may also come from TESSARYN_REGISTRATION_KEY / TESSARYN_FLEET_KEY in the environment\n");
    EXPECT_EQ(o.brennix.requests(), 0);
  }
  {
    Onboarding o;  // both variables: the fleet key wins
    ScopedEnv fleet("TESSARYN_FLEET_KEY", "fk-env"), reg("TESSARYN_REGISTRATION_KEY", "rk-env");
    ASSERT_TRUE(o.reg(std::nullopt)) << o.h.err.str();
    EXPECT_EQ(o.seen().at(0), "POST /devices/enroll Bearer fk-env");
    EXPECT_EQ(o.h.out.str(), kOnboarded);
  }
  {
    Onboarding o;  // an option: the environment is not read
    ScopedEnv fleet("TESSARYN_FLEET_KEY", "fk-env");
    ASSERT_TRUE(o.reg(std::string("K"), std::nullopt, std::string(""))) << o.h.err.str();
    EXPECT_EQ(o.seen().at(0), "POST /devices/headless/register-with-reg-key Bearer K");
    const std::string body = o.body_of("/devices/headless/register-with-reg-key");
    EXPECT_EQ(body.find("device_name"), std::string::npos) << "an empty name is not sent: " << body;
    EXPECT_EQ(body.rfind(R"({"machine_id_hash":")", 0), 0u) << body;
  }
  {
    Onboarding o;  // an empty variable counts as given: Brennix's refusal is the error
    ScopedEnv reg("TESSARYN_REGISTRATION_KEY", "");
    o.brennix.answer("POST", "/devices/headless/register-with-reg-key", {401, "no key"});
    EXPECT_EQ(CliHarness::error_of(o.reg(std::nullopt)), "control api: 401 no key");
    EXPECT_EQ(o.seen().at(0), "POST /devices/headless/register-with-reg-key Bearer");
  }
  {
    Onboarding o;  // a variable that is not UTF-8 counts as absent
    ScopedEnv reg("TESSARYN_REGISTRATION_KEY", std::string("\xff\xfe"));
    EXPECT_TRUE(o.reg(std::nullopt).error().usage_text());
  }
  {
    Onboarding o;  // no config blob: the error, nothing stored
    o.brennix.answer("POST", "/devices/headless/register-with-reg-key", {200, registered("dev-9", "null")});
    EXPECT_EQ(CliHarness::error_of(o.reg(std::string("K"))),
              "onboarding: Brennix returned no config blob on registration; cannot derive zenoh credentials");
    EXPECT_FALSE(fs::exists(vc::state::session::session_path(o.h.root())));
  }
}

TEST(Register, ASecretMayComeFromAFile) {
  Onboarding o;
  const fs::path file = o.h.root() / "key";
  put(file, "  \tfile-key\n\n");
  for (const auto& [args, want] : std::vector<std::pair<CliCommand, std::string>>{
           {CliCommand{CliCommand::Register{"file:" + file.string(), std::nullopt, std::nullopt}},
            "POST /devices/headless/register-with-reg-key Bearer file-key"},
           {CliCommand{CliCommand::Register{std::nullopt, "file:" + file.string(), std::nullopt}},
            "POST /devices/enroll Bearer file-key"},
           {CliCommand{CliCommand::Setup{SetupArgs{"rk", "file:" + file.string(), std::nullopt, std::nullopt, std::nullopt}}},
            "POST /devices/register-with-key Bearer file-key"},
       }) {
    const auto before = o.seen().size();
    ASSERT_TRUE(o.h.run(args)) << o.h.err.str();
    EXPECT_EQ(o.seen().at(before), want);
  }
  {
    ScopedEnv reg("TESSARYN_REGISTRATION_KEY", "file:" + file.string());
    const auto before = o.seen().size();
    ASSERT_TRUE(o.reg(std::nullopt));
    EXPECT_EQ(o.seen().at(before), "POST /devices/headless/register-with-reg-key Bearer file-key");
  }
  // An empty or unreadable file (also the empty path of "file:" alone) is an error naming the path.
  const auto before = o.seen().size();
  EXPECT_EQ(CliHarness::error_of(o.reg(std::string("file:"))).rfind("onboarding: could not read registration key file : ", 0), 0u);
  EXPECT_EQ(o.seen().size(), before) << "nothing sent";
  put(o.h.root() / "empty", " \n");
  EXPECT_EQ(CliHarness::error_of(o.reg("file:" + (o.h.root() / "empty").string())),
            "onboarding: registration key file " + (o.h.root() / "empty").string() + " is empty");
  EXPECT_EQ(CliHarness::error_of(o.h.run(CliCommand{CliCommand::Setup{
                SetupArgs{"rk", "file:/nonexistent/t", std::nullopt, std::nullopt, std::nullopt}}})),
            "onboarding: could not read token file /nonexistent/t: No such file or directory");
}

TEST(Register, NoSecretIsPrintedWhateverFails) {
  const std::string marker = "SECRET-MARKER-7f3a";
  struct Case {
    std::string name;
    FakeBrennix::Reply reply;
    bool unreachable = false;
  };
  const std::vector<Case> cases = {
      {"refused, the body echoing the key", {401, "bad key " + marker}},
      {"no config blob", {200, registered("dev-9", "null")}},
      {"unreachable", {200, ""}, true},
      {"accepted", {200, registered("dev-9")}},
  };
  // Every line the layers log while they work, at every level.
  vc::log::Capture logged;
  ASSERT_TRUE(vc::log::set_filter("debug"));
  for (const auto& c : cases) {
    for (int way = 0; way < 5; ++way) {
      Onboarding o;
      // Ways 3 and 4 read the fleet key from a file: the key itself must be masked, not only its path.
      const fs::path key_file = o.h.root() / "fleet.key";
      put(key_file, marker + "\n");
      if (c.unreachable) o.h.ctx.settings.api_base = "http://127.0.0.1:9";
      for (const char* p : {"/devices/headless/register-with-reg-key", "/devices/enroll", "/devices/register-with-key"}) {
        o.brennix.answer("POST", p, c.reply);
      }
      CommandResult r;
      if (way == 0) r = o.reg(marker);
      if (way == 1) r = o.reg(std::nullopt, marker);
      if (way == 2) r = o.setup(SetupArgs{"rk", marker, std::nullopt, std::nullopt, std::nullopt});
      if (way == 3) r = o.reg(std::nullopt, "file:" + key_file.string());
      if (way == 4) r = o.setup(SetupArgs{std::nullopt, std::nullopt, std::nullopt, "file:" + key_file.string(), std::nullopt});
      std::ostringstream err;
      (void)exit_status(r, err);
      const std::string all = o.h.out.str() + o.h.err.str() + err.str();
      EXPECT_EQ(all.find(marker), std::string::npos) << c.name << " way " << way << ": " << all;
    }
  }
  for (const auto& record : logged.records()) EXPECT_EQ(record.line.find(marker), std::string::npos) << record.line;
  ASSERT_TRUE(vc::log::set_filter("info"));
  // A file that cannot be read names the path, never its content.
  Onboarding o;
  auto r = o.reg("file:" + (o.h.root() / "none").string());
  EXPECT_EQ(CliHarness::error_of(r).rfind("onboarding: could not read registration key file " + (o.h.root() / "none").string(), 0), 0u);
}

// A key holding characters that JSON escapes, echoed by the service the ways a JSON text spells
// it: escaped once, escaped again inside a quoted JSON text, with \u escapes in either case. None
// of its characters reach the output or the log (the key's tail is what gives one away).
TEST(Register, KeysEchoedJsonEscapedAreMaskedToo) {
  struct Case {
    std::string key;
    std::string echo;  // as the refusal's body holds it
  };
  const std::vector<Case> cases = {
      {"SK\"q-7f3a", R"({"error":"bad key SK\"q-7f3a"})"},
      {"SK\\b-7f3a", R"({"error":"bad key SK\\b-7f3a"})"},
      {"SK\"q-7f3a", R"({"detail":"{\"error\":\"bad key SK\\\"q-7f3a\"}"})"},
      {"SK\"q/x-7f3a", R"({"error":"bad key SK\u0022q\/x-7f3a"})"},
      {"SK\\b-7f3a", R"({"error":"bad key SK\u005Cb-7f3a"})"},
      {"SK\u00e9-7f3a", R"({"error":"bad key SK\u00e9-7f3a"})"},
  };
  vc::log::Capture logged;
  ASSERT_TRUE(vc::log::set_filter("debug"));
  for (const auto& c : cases) {
    for (int way = 0; way < 2; ++way) {
      Onboarding o;
      for (const char* p : {"/devices/headless/register-with-reg-key", "/devices/enroll", "/devices/register-with-key"}) {
        o.brennix.answer("POST", p, {401, c.echo});
      }
      CommandResult r = way == 0 ? o.reg(c.key) : o.reg(std::nullopt, c.key);
      std::ostringstream err;
      EXPECT_NE(exit_status(r, err), 0);
      const std::string all = o.h.out.str() + o.h.err.str() + err.str();
      EXPECT_EQ(all.find("7f3a"), std::string::npos) << c.echo << " way " << way << ": " << all;
      EXPECT_NE(all.find("[secret]"), std::string::npos) << c.echo << " way " << way << ": " << all;
    }
  }
  for (const auto& record : logged.records()) EXPECT_EQ(record.line.find("7f3a"), std::string::npos) << record.line;
  ASSERT_TRUE(vc::log::set_filter("info"));
}

vc::state::session::Session session_of(const std::string& device, const std::string& api_url) {
  vc::state::session::Session s;
  s.identity.device_id = device;
  s.identity.api_key = "old-key";
  s.identity.api_url = api_url;
  return s;
}

TEST(RegisterDevice, TheSituationsOfTheFinishingStep) {
  const Request kReload{Request::Reload{}};
  {
    Onboarding o;  // the same device again, no agent: reported offline, nothing retired
    ASSERT_TRUE(vc::state::session::write_session(session_of("dev-9", o.brennix.base()), o.h.root()));
    put(o.h.root() / "state" / "desired.json", "{}");
    ASSERT_TRUE(o.reg(std::string("K")));
    EXPECT_EQ(o.h.out.str(), kOnboarded);
    EXPECT_EQ(o.seen().back(), "PUT /agent/dev-9/status Bearer dk-dev-9");
    EXPECT_EQ(o.body_of("/agent/dev-9/status"), R"({"status":"offline","agent_version":")" + std::string(vc::agent_version()) + "\"}");
    EXPECT_TRUE(fs::exists(o.h.root() / "state" / "desired.json"));
  }
  {
    Onboarding o;  // an agent reloads, a previous device: replaced, no offline report, no files removed
    ASSERT_TRUE(vc::state::session::write_session(session_of("old", o.brennix.base()), o.h.root()));
    put(o.h.root() / "state" / "desired.json", "{}");
    o.brennix.answer("DELETE", "/agent/old", {204, ""});
    auto& agent = o.h.start_agent();
    ASSERT_TRUE(o.reg(std::string("K")));
    EXPECT_EQ(o.h.out.str(),
              "onboarded as device dev-9 (running agent reloaded)\n"
              "replaced the previous device old: its deployments were cleared and it was deregistered\n");
    EXPECT_EQ(agent.count(kReload), 1u);
    EXPECT_EQ(o.seen().back(), "DELETE /agent/old Bearer old-key");
    for (const auto& s : o.seen()) EXPECT_EQ(s.find("PUT"), std::string::npos);
    EXPECT_TRUE(fs::exists(o.h.root() / "state" / "desired.json"));
    EXPECT_EQ(o.stored()->identity.device_id, "dev-9");
  }
  {
    Onboarding o;  // an agent that answers Err, a previous device, Brennix failing both calls
    ASSERT_TRUE(vc::state::session::write_session(session_of("old", "http://127.0.0.1:9"), o.h.root()));
    put(o.h.root() / "state" / "desired.json", "{}");
    put(o.h.root() / "state" / "status.json", "{}");
    o.brennix.answer("PUT", "/agent/dev-9/status", {500, "down"});
    o.h.start_agent().on(kReload, ScriptedAgent::err("no"));
    ASSERT_TRUE(o.reg(std::string("K")));
    EXPECT_EQ(o.h.out.str(), kOnboarded);
    const std::string err = o.h.err.str();
    EXPECT_EQ(err.rfind("note: could not mark the device offline on Brennix: control api: 500 down\n"
                        "warning: could not deregister the previous device old (http: ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("); remove it in Brennix\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(o.h.root() / "state" / "desired.json"));
    EXPECT_FALSE(fs::exists(o.h.root() / "state" / "status.json"));
  }
  {
    Onboarding o;  // an unreadable session is overwritten without a deregistration
    put(vc::state::session::session_path(o.h.root()), "{not json");
    ASSERT_TRUE(o.reg(std::string("K")));
    for (const auto& s : o.seen()) EXPECT_EQ(s.find("DELETE"), std::string::npos);
    EXPECT_EQ(o.stored()->identity.device_id, "dev-9");
  }
  {
    Onboarding o;  // session.json cannot be written: the error, nothing reported or retired
    ASSERT_TRUE(vc::state::session::write_session(session_of("old", o.brennix.base()), o.h.root()));
    fs::permissions(o.h.root(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = o.reg(std::string("K"));
    fs::permissions(o.h.root(), fs::perms::owner_all);
    if (::geteuid() != 0) {
      EXPECT_EQ(CliHarness::error_of(r).rfind("io: ", 0), 0u) << CliHarness::error_of(r);
      EXPECT_EQ(o.seen().size(), 1u);
      EXPECT_EQ(o.stored()->identity.device_id, "old");
    }
  }
}

}  // namespace
