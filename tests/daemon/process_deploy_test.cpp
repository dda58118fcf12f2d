// `tessaryn run` as a process, told by a stand-in Brennix (its API and a Zenoh router on
// loopback) to deploy a model while it serves another: the model's file comes from the stand-in,
// and the page the model lists is let in as soon as Brennix hears "model deployed".

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "core/foundation/root.hpp"
#include "core/json/write.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/transport/zenoh.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/browser_pages.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/test_zenoh_router.hpp"

namespace {

using namespace vurn_test;
namespace zn = vurn_core::transport::zenoh;
using Steady = std::chrono::steady_clock;

// The payload of the first put the router took on `key`, none before one came.
std::optional<std::string> router_put_on(const TestZenohRouter& router, const std::string& key) {
  for (const auto& p : router.puts())
    if (p.key == key) return p.payload;
  return std::nullopt;
}

bool subscribed(const TestZenohRouter& router, const std::string& key) {
  for (const auto& s : router.subscriptions())
    if (s == key) return true;
  return false;
}

// A model deployed while the program serves: the moment Brennix is told "model deployed", the page
// the model lists is let in (before, it is refused): the listing names the model, the preflight is
// answered and the completion goes through to the engine, with the page's CORS headers. How long
// that took, and what the engine answered, is printed for the record, not judged.
TEST(RunProcess, AModelDeployedWhileItServesIsOpenToItsPageAsSoonAsBrennixHearsOfIt) {
  TempDir dir;
  const auto& root = dir.path();
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  FakeBrennix brennix(runtime.executor());
  FakeStore store(runtime);
  TestZenohRouter router(TestZenohRouter::Options{});

  // Serving "base" already; the deployed model's file is Brennix's to give.
  vc::state::desired::DesiredState desired;
  desired.pipelines.push_back({language_model("p0", "base.gguf", "base"), false, false});
  install_engine(root, "", "", desired);
  const std::string model_bytes = "GGUF" + std::string(64 * 1024, 'x');
  brennix.answer("GET", "/models/p1/download/d1/agent", FakeBrennix::Reply{200, model_bytes});
  vc::state::session::Session session;
  session.identity = {"d1", "key-secret", brennix.base(), std::string("box"), std::nullopt};
  session.transport = {"zenoh", {router.locator()}, "", ""};
  ASSERT_TRUE(vc::state::session::write_session(session, root));

  const pid_t pid = start_agent(root, 0, nullptr, -1,
                                {{"TESSARYN_API_BASE", brennix.base()}, {"TESSARYN_ARTIFACT_BASE", store.base()}});
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const auto agent_log = vc::logs_dir(root) / "agent.log";
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }))
      << slurp(agent_log);
  ASSERT_TRUE(eventually([&] { return !http_get(g_backend, "/health").empty(); }))
      << "the engine runs" << slurp(agent_log);
  const std::string inbox = "tavro/devices/d1/commands/inbox";
  ASSERT_TRUE(eventually([&] { return subscribed(router, inbox); }))
      << "the agent listens for commands" << slurp(agent_log);
  expect_page_answers(g_port, {kHttpsPage, false});

  // Brennix's side of the router.
  auto opened = rt::block_on(runtime, zn::open_transport({"zenoh", {router.locator()}, "", ""}, "brennix", {},
                                                         zn::client_opener(rt::Clock::system())));
  ASSERT_TRUE(opened) << opened.error().text();
  std::optional<zn::ZenohTransport> brennix_side(std::move(*opened));
  auto config = lm_config("p1", "m.gguf", "chat");
  config.set("serving",
             vc::json::Value::object({{"alias", "chat"}, {"origins", vc::json::Value::array({kHttpsPage})}}));
  const std::string deploy =
      R"({"type":"DEPLOY_MODEL","id":"dep1","pipeline_id":"p1","model_name":"m.gguf","config":)" +
      vc::json::write_compact(config) + "}";
  auto sent = rt::block_on(runtime, zn::put_body(*brennix_side, inbox, deploy));
  ASSERT_TRUE(sent) << sent.error().text();

  const std::string result_key = "tavro/devices/d1/commands/dep1/result";
  ASSERT_TRUE(eventually([&] { return router_put_on(router, result_key).has_value(); }, std::chrono::seconds(30)))
      << slurp(agent_log);
  const auto told = Steady::now();
  // At once, with no wait between Brennix hearing of it and the page's three requests: each is let
  // in with the page's CORS headers, and the completion goes through to the engine, whatever the
  // engine answers.
  const PageAnswer first = expect_page_answers(g_port, {kHttpsPage, true}, false);
  const auto let_in = Steady::now();
  EXPECT_EQ(router_put_on(router, result_key), R"({"status":"completed","output":"model deployed"})");
  EXPECT_EQ(slurp(vc::models_dir(root) / "m.gguf"), model_bytes);
  const double ms = std::chrono::duration<double, std::milli>(let_in - told).count();
  std::printf("after \"model deployed\": the page's three requests let in within %.1f ms (the completion: %d)\n",
              ms, first.status);
  RecordProperty("deployed_to_let_in_ms", std::to_string(ms));
  RecordProperty("first_completion_status", first.status);

  rt::block_on(runtime, zn::close_zenoh_session(brennix_side, rt::Clock::system()));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
