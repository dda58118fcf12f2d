// Who and what the running agent's serving proxy lets in. Browser pages: from its start, the
// workspace's page and the pages the served models list are answered with their CORS headers
// beside this computer's own pages, and every other page is refused; the workspace's requests
// count as the workspace's in the request analytics. A page a changed pipeline lists is let in at
// once, and one it no longer lists is refused, without a restart. Request bodies: each holds its
// share of the body budget until its reply is in, so that the budget bounds what the agent holds
// for requests an engine is slow to answer.

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/facts/facts.hpp"
#include "core/foundation/root.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/serve/context.hpp"
#include "core/state/model_settings.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/browser_pages.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/held_connection.hpp"
#include "tests/support/port_hold.hpp"

namespace {

using namespace vurn_test;

struct ServingAgent : AgentHarness {
  rt::Runtime peers{rt::RuntimeOptions{1, 0}};
  FakeProvider engine{peers.executor()};
  std::uint16_t port = 0;  // the proxy's, once it listens
  // The serving proxy's context as start-up made it: what it is told.
  std::shared_ptr<vc::serve::ServeContext> proxy;

  // An agent whose desired state is `desired`, with each of `models` downloaded.
  explicit ServingAgent(vc::state::desired::DesiredState desired = pages_desired("m.gguf"),
                        const std::vector<std::string>& models = {"m.gguf", "ggml-base.bin"}) {
    settings.serve_port = 0;  // a port of the system's choosing
    settings.llm_backend_port = engine.port();
    settings.llm_backend_port_fixed = true;
    deps.serving_proxy = true;
    deps.serve_context_made = [this](std::shared_ptr<vc::serve::ServeContext> made) { proxy = std::move(made); };
    write_session(session());
    write_consent(true, std::move(desired));
    for (const auto& model : models) place_model(model);
  }
  void place_model(const std::string& model) {
    put(vc::models_dir(root()) / model, std::string(4096, 'x'));
    EXPECT_TRUE(vc::lifecycle::model_files::write_size_marker(vc::models_dir(root()) / model));
  }
  // The names the proxy offers to other devices.
  std::set<std::string, std::less<>> offered() { return proxy->admission.serving_state.load()->offered; }
  // Waits until the agent is connected and its serving proxy listens.
  void start_serving() {
    start();
    ASSERT_TRUE(eventually([&] { return put_on("tavro/devices/d1/status").has_value(); }));
    port = held_serve_port();
    ASSERT_NE(port, 0) << "the status names the port the proxy holds";
    ASSERT_TRUE(eventually([&] {
      return page_request(port, "GET", "/healthz", "http://localhost").status == 200;
    })) << "the proxy listens";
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
  EXPECT_EQ(*h.put_on("tavro/devices/d1/commands/u1/result"),
            R"({"status":"completed","output":"pipeline updated"})");
  for (const PageCase& c : {PageCase{added, true}, PageCase{kPageWithPort, true}, PageCase{kHttpsPage, false},
                            PageCase{kSpeechPage, true}})
    expect_page_answers(h.port, c);
  // The requests' analytics are saved as the agent stops.
  EXPECT_TRUE(h.stop());
  EXPECT_NE(h.analytics().find(R"("request_surface":"workspace")"), std::string::npos) << h.analytics();
}

// A model deployed while the agent runs: once its download ends, the pages it lists are answered
// and other devices are offered it at once, before Brennix hears that it is deployed, not at the
// next command or start; its removal takes both away.
TEST(BrowserPages, AModelDeployedWhileTheAgentRunsIsOpenToItsPagesAndPeersOnceItsDownloadEnds) {
  ServingAgent h({}, {});
  h.start_serving();
  ASSERT_TRUE(h.proxy);
  expect_page_answers(h.port, {kHttpsPage, false});
  EXPECT_TRUE(h.offered().empty());

  auto config = lm_config("p1", "m.gguf", "chat");
  config.set("serving",
             vc::json::Value::object({{"alias", "chat"}, {"origins", vc::json::Value::array({kHttpsPage})}}));
  h.inbox(R"({"type":"DEPLOY_MODEL","id":"d1","pipeline_id":"p1","model_name":"m.gguf","config":)" +
          vc::json::write_compact(config) + "}");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  expect_page_answers(h.port, {kHttpsPage, false});  // not yet: its model is still on its way
  const auto job = h.download(0);
  h.place_model("m.gguf");
  using E = dm::JobEvent;
  h.job(E{E::DownloadFinished{"p1", job.cid, job.generation}});
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/commands/d1/result").has_value(); }));
  EXPECT_EQ(*h.put_on("tavro/devices/d1/commands/d1/result"),
            R"({"status":"completed","output":"model deployed"})");
  expect_page_answers(h.port, {kHttpsPage, true});
  EXPECT_EQ(h.offered(), (std::set<std::string, std::less<>>{"chat"}));

  h.inbox(R"({"type":"UNINSTALL_MODEL","id":"u1","pipeline_id":"p1","force_stop":true})");
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/commands/u1/result").has_value(); }));
  EXPECT_EQ(*h.put_on("tavro/devices/d1/commands/u1/result"),
            R"({"status":"completed","output":"model uninstalled"})");
  expect_page_answers(h.port, {kHttpsPage, false});
  EXPECT_TRUE(h.offered().empty());
  EXPECT_TRUE(h.stop());
}

std::string deploy_command(const std::string& cid, const std::string& pipeline, const std::string& model,
                           const std::string& alias, const std::string& page) {
  auto config = lm_config(pipeline, model, alias);
  config.set("serving", vc::json::Value::object({{"alias", alias}, {"origins", vc::json::Value::array({page})}}));
  return R"({"type":"DEPLOY_MODEL","id":")" + cid + R"(","pipeline_id":")" + pipeline + R"(","model_name":")" +
         model + R"(","config":)" + vc::json::write_compact(config) + "}";
}

// Every other change that makes a model served or not reaches the pages the proxy lets in and the
// names other devices are offered by the time anyone hears of it (the change's first outward sign:
// a command's result, or the status): a deploy whose file is on disk already (the agent's own
// download task finds it whole), a download that fails, a Reload onto another device, and a
// context set too large for the model to stay loaded.
TEST(BrowserPages, EveryChangeOfWhatServesReachesThePagesAndThePeersBeforeAnyoneHearsOfIt) {
  using Offer = std::set<std::string, std::less<>>;
  using E = dm::JobEvent;
  const std::string other_page = "https://other.example";
  auto result_of = [](ServingAgent& h, const std::string& cid) {
    return eventually([&] { return h.put_on("tavro/devices/d1/commands/" + cid + "/result").has_value(); });
  };
  struct Row {
    const char* what;
    vc::state::desired::DesiredState desired;
    std::vector<std::string> models;                  // on disk from the start
    std::function<void(ServingAgent&)> before_start;  // none: nothing
    std::function<void(ServingAgent&)> change;        // makes it and waits for its first outward sign
    std::string page;
    bool allowed_before, allowed_after;
    Offer offered_before, offered_after;
  };
  const std::vector<Row> rows = {
      {"a deploy whose model is on disk already",
       {},
       {"m.gguf"},
       [](ServingAgent& h) { h.deps.start_download = nullptr; },
       [&](ServingAgent& h) {
         h.inbox(deploy_command("dep", "p1", "m.gguf", "chat", kHttpsPage));
         ASSERT_TRUE(result_of(h, "dep"));
         EXPECT_EQ(*h.put_on("tavro/devices/d1/commands/dep/result"),
                   R"({"status":"completed","output":"model deployed"})");
       },
       kHttpsPage,
       false,
       true,
       {},
       {"chat"}},
      {"a download that fails",
       pages_desired("m.gguf"),
       {"m.gguf", "ggml-base.bin"},
       nullptr,
       [&](ServingAgent& h) {
         h.inbox(deploy_command("dep", "p3", "n.gguf", "other", other_page));
         ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
         const auto job = h.download(0);
         h.job(
             E{E::DownloadFailed{"p3", "the store said no", "the store said no", job.cid, job.generation, false}});
         ASSERT_TRUE(result_of(h, "dep"));
         EXPECT_EQ(*h.put_on("tavro/devices/d1/commands/dep/result"),
                   R"({"status":"failed","output":"the store said no"})");
       },
       other_page,
       false,
       false,
       {"chat"},
       {"chat"}},
      {"a Reload onto another device",
       pages_desired("m.gguf"),
       {"m.gguf", "ggml-base.bin"},
       nullptr,
       [](ServingAgent& h) {
         ASSERT_FALSE(h.status().models.empty());
         h.write_session(h.session("d2"));
         h.send(dm::AgentRequest{dm::AgentRequest::Reload{}});
         ASSERT_TRUE(eventually([&] { return h.status().models.empty(); })) << "its deployments are cleared";
       },
       kHttpsPage,
       true,
       false,
       {"chat"},
       {}},
      {"a context too large for the model to stay loaded",
       pages_desired("big.gguf"),
       {"big.gguf", "ggml-base.bin"},
       [](ServingAgent& h) {
         // A model of a sixtieth of the memory (sparse) fits with the default context, and not
         // with the largest one, by the estimate for a model whose shape can't be read.
         const auto file = vc::models_dir(h.root()) / "big.gguf";
         std::filesystem::resize_file(file, vc::facts::total_memory_bytes() / 60);
         ASSERT_TRUE(vc::lifecycle::model_files::write_size_marker(file));
       },
       [](ServingAgent& h) {
         vc::state::model_settings::ModelSettings largest;
         largest.context = vc::state::model_settings::kMaxContext;
         h.send(dm::AgentRequest{dm::AgentRequest::SetModelSettings{"p1", largest}});
         ASSERT_TRUE(eventually([&] {
           const auto models = h.status().models;
           return std::any_of(models.begin(), models.end(),
                              [&](const auto& m) { return m.pipeline_id == "p1" && m.settings == largest; });
         })) << "the status shows the setting";
       },
       kHttpsPage,
       true,
       true,
       {"chat"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ServingAgent h(row.desired, row.models);
    if (row.before_start) ASSERT_NO_FATAL_FAILURE(row.before_start(h));
    ASSERT_NO_FATAL_FAILURE(h.start_serving());
    expect_page_answers(h.port, {row.page, row.allowed_before});
    EXPECT_EQ(h.offered(), row.offered_before);
    ASSERT_NO_FATAL_FAILURE(row.change(h));
    // At once: no wait between the sign and the looks.
    expect_page_answers(h.port, {row.page, row.allowed_after});
    EXPECT_EQ(h.offered(), row.offered_after);
    EXPECT_TRUE(h.stop());
  }
}

// A completion whose body comes in chunks, with no declared length: it reserves the request limit.
std::string chunked_completion_request(std::uint16_t port, bool stream = false) {
  const std::string body = std::string(R"({"model":"chat","messages":[{"role":"user","content":"hi"}])") +
                           (stream ? R"(,"stream":true})" : "}");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         size + "\r\n" + body + "\r\n0\r\n\r\n";
}

std::string chunked_completion(std::uint16_t port) {
  return raw_http_exchange(port, chunked_completion_request(port), 30);
}

// With the default limit the budget takes four bodies of the limit: while the engine holds four
// replies, before their heads or while their streams wait after the first event, a fifth request
// is refused as busy and never reaches it; once the four are answered the budget is whole again.
TEST(BodyBudget, ABodyHoldsItsShareUntilItsReplyIsIn) {
  FakeReply before_head;
  before_head.hold_head = true;
  FakeReply after_first_event = chat_stream_reply(1, "first");
  after_first_event.hold_chunks = true;
  const struct {
    const char* what;
    FakeReply held;
    std::string seen;  // what each held client has had before the fifth request
  } rows[] = {
      {"held before the head", before_head, ""},
      {"held after a stream's first event", after_first_event, R"("content":"first")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ServingAgent h;
    h.engine.script({row.held, row.held, row.held, row.held, FakeReply{}});
    h.start_serving();

    const bool stream = row.held.streamed;
    std::vector<std::unique_ptr<HeldConnection>> held;
    for (std::size_t i = 1; i <= 4; ++i) {
      held.push_back(std::make_unique<HeldConnection>(h.port));
      ASSERT_TRUE(held.back()->send(chunked_completion_request(h.port, stream)));
      ASSERT_TRUE(eventually([&] { return h.engine.request_count() == i; })) << "request " << i << " forwarded";
      ASSERT_TRUE(held.back()->read_until(row.seen)) << held.back()->got;
    }
    const std::string fifth = chunked_completion(h.port);
    EXPECT_TRUE(fifth.starts_with("HTTP/1.1 503")) << fifth;
    EXPECT_NE(fifth.find("Tessaryn Vurn is busy with other requests; try again in a moment"), std::string::npos)
        << fifth;
    EXPECT_EQ(h.engine.request_count(), 4u);

    for (int i = 0; i < 4; ++i) h.engine.release();
    for (auto& c : held) {
      EXPECT_TRUE(c->read_to_end()) << c->got;
      EXPECT_TRUE(c->got.starts_with("HTTP/1.1 200")) << c->got;
      if (stream) EXPECT_NE(c->got.find("data: [DONE]"), std::string::npos) << c->got;
    }
    const std::string after = chunked_completion(h.port);
    EXPECT_TRUE(after.starts_with("HTTP/1.1 200")) << after;
    EXPECT_TRUE(h.stop());
  }
}

}  // namespace
