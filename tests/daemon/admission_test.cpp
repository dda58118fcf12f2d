// Who and what the running agent's serving proxy lets in. Browser pages: from its start, the
// workspace's page and the pages the served models list are answered with their CORS headers
// beside this computer's own pages, and every other page is refused; the workspace's requests
// count as the workspace's in the request analytics. A page a changed pipeline lists is let in at
// once, and one it no longer lists is refused, without a restart.

#include <string>

#include "core/foundation/root.hpp"
#include "core/lifecycle/model_files.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/browser_pages.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/port_hold.hpp"

namespace {

using namespace vurn_test;

struct ServingAgent : AgentHarness {
  rt::Runtime peers{rt::RuntimeOptions{1, 0}};
  FakeProvider engine{peers.executor()};
  std::uint16_t port = free_port();
  ScopedEnv serve_port{"TESSARYN_SERVE_PORT", std::to_string(port)};
  ScopedEnv backend{"TESSARYN_LLM_BACKEND_PORT", std::to_string(engine.port())};

  ServingAgent() {
    deps.serving_proxy = true;
    write_session(session());
    write_consent(true, pages_desired("m.gguf"));
    for (const char* model : {"m.gguf", "ggml-base.bin"}) {
      put(vc::models_dir(root()) / model, std::string(4096, 'x'));
      EXPECT_TRUE(vc::lifecycle::model_files::write_size_marker(vc::models_dir(root()) / model));
    }
  }
  // Waits until the agent is connected and its serving proxy listens.
  void start_serving() {
    start();
    ASSERT_TRUE(eventually([&] { return put_on("tavro/devices/d1/status").has_value(); }));
    ASSERT_TRUE(eventually([&] { return page_request(port, "GET", "/healthz", "http://localhost").status == 200; }))
        << "the proxy listens";
  }
  std::string analytics() {
    const auto file = vc::analytics_file_path(root());
    return std::filesystem::exists(file) ? slurp(file) : std::string();
  }
};

TEST(BrowserPages, TheDeploymentsPagesAreAnsweredFromTheStartAndFollowTheirPipelines) {
  ServingAgent h;
  h.start_serving();

  for (const auto& c : page_cases()) expect_page_answers(h.port, c);

  // The language model's pages change: the added one is let in, the dropped one refused.
  const std::string added = "https://added.example";
  expect_page_answers(h.port, {added, false});
  h.inbox(R"({"type":"UPDATE_PIPELINE","id":"u1","pipeline_id":"p1","config":{"kind":"language_model",)"
          R"("pipeline_id":"p1","model_name":"m.gguf","engine":{},"serving":{"alias":"chat","origins":[")" +
          kPageWithPort + R"(",")" + added + R"("]}}})");
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/commands/u1/result").has_value(); }));
  EXPECT_EQ(*h.put_on("tavro/devices/d1/commands/u1/result"), R"({"status":"completed","output":"pipeline updated"})");
  for (const PageCase& c : {PageCase{added, true}, PageCase{kPageWithPort, true}, PageCase{kHttpsPage, false},
                            PageCase{kSpeechPage, true}})
    expect_page_answers(h.port, c);
  // The requests' analytics are saved as the agent stops.
  EXPECT_TRUE(h.stop());
  EXPECT_NE(h.analytics().find(R"("request_surface":"workspace")"), std::string::npos) << h.analytics();
}

}  // namespace
