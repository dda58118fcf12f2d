// agent.log is written unmasked, so the secrets must stay out of its lines at their source: this
// runs registration, the device's Brennix calls, the provider-key fetch and a Zenoh login with a
// password against the project's stand-ins, at the most verbose level, and looks for every
// secret of those flows in the file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_brennix.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_zenoh_router.hpp"
#include "core/control/client.hpp"
#include "core/control/cloud_keys.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/control/onboard/register.hpp"
#include "core/runtime/runtime.hpp"
#include "core/telemetry/log_forward.hpp"
#include "core/transport/zenoh.hpp"

namespace {

using namespace vurn_core;
namespace vlog = vurn_core::log;

constexpr const char* kPersonToken = "person-token-4f1d9c";
constexpr const char* kRegistrationKey = "reg-key-77aa01";
constexpr const char* kDeviceKey = "device-key-b3e5f2";
constexpr const char* kZenohPassword = "zenoh-pass-c0ffee";
constexpr const char* kProviderKey = "sk-provider-9e8d7c";

}  // namespace

TEST(SecretsInAgentLog, NoFlowWritesASecret) {
  vurn_test::TempDir dir;
  const auto file = dir / "agent.log";
  ASSERT_TRUE(vlog::use_file(file).has_value());
  vlog::set_level(vlog::Level::Debug);
  vlog::set_observer(telemetry::log_forward::log_forwarding_observer(
      std::make_shared<telemetry::log_forward::LogForwarder>(runtime::Clock::system())));

  runtime::Runtime rt;
  vurn_test::FakeBrennix brennix(rt.executor());
  vurn_test::TestZenohRouter::Options router_options;
  router_options.users = {{"dev-1", kZenohPassword}};
  vurn_test::TestZenohRouter router(router_options);

  // Registration with a person's token and a registration key; the reply carries the device key
  // and the Zenoh password in its configuration.
  brennix.script("POST", "/devices/register-with-key",
                 {200,
                  std::string(R"({"api_key":")") + kDeviceKey + R"(","device_id":"dev-1","config":{"schema_version":3,)" +
                      R"("transport":{"kind":"zenoh","endpoints":[")" + router.locator() +
                      R"("],"username":"dev-1","password":")" + kZenohPassword + R"("}}})"});
  std::optional<state::session::Session> session;
  {
    auto onboarding = control::build_control_client(rt.executor(), std::nullopt, brennix.base(),
                                                    vurn_core::runtime::Clock::system());
    auto s = runtime::block_on(rt, control::onboard::register_with_key(*onboarding, kPersonToken, kRegistrationKey,
                                                              std::string("box")));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    session = std::move(*s);
  }
  EXPECT_EQ(session->identity.api_key, kDeviceKey);

  // The device's own calls: a provider key fetched (and refused once), deregistration refused.
  auto device = control::build_control_client(
      rt.executor(), control::Identity{"dev-1", kDeviceKey, brennix.base(), std::nullopt, std::nullopt},
      facts::kDefaultApiBase, vurn_core::runtime::Clock::system());
  brennix.script("GET", "/agent/dev-1/provider-keys/k1", {200, std::string(R"({"api_key":")") + kProviderKey + "\"}"});
  brennix.script("GET", "/agent/dev-1/provider-keys/k2", {500, std::string("upstream failed")});
  policy::ProviderKeys keys;
  runtime::block_on(rt, control::cloud_keys::refresh_provider_keys(device.get(), {"k1", "k2"}, keys));
  EXPECT_EQ(keys["k1"], kProviderKey);
  brennix.script("DELETE", "/agent/dev-1", {500, "no"});
  (void)runtime::block_on(rt, device->deregister());

  // The Zenoh session with its user-password login, a put, and a refused login.
  auto opened = runtime::block_on(rt, transport::zenoh::open_transport(session->transport, "dev-1", session->routes,
                                                                       transport::zenoh::client_opener(runtime::Clock::system())));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::optional<transport::zenoh::ZenohTransport> link = std::move(*opened);
  (void)runtime::block_on(rt, transport::zenoh::publish_lifecycle(link, {"online", "2.5.3"}));
  runtime::block_on(rt, transport::zenoh::close_zenoh_session(link, runtime::Clock::system()));
  auto wrong = session->transport;
  wrong.password = std::string(kZenohPassword) + "-wrong";
  (void)runtime::block_on(
      rt, transport::zenoh::open_transport(wrong, "dev-1", session->routes, transport::zenoh::client_opener(runtime::Clock::system())));

  vlog::flush();
  vlog::set_observer({});
  vlog::use_console(vlog::ConsoleStream::Stderr);
  vlog::set_level(vlog::Level::Info);

  const std::string text = vurn_test::slurp(file);
  EXPECT_FALSE(text.empty());
  for (const char* secret : {kPersonToken, kRegistrationKey, kDeviceKey, kZenohPassword, kProviderKey}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in agent.log:\n" << text;
  }
}
