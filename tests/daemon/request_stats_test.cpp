// Finished requests through the agent's own serving proxy: a chat completion answered by a
// stand-in engine, whole and streamed, and a transcription by a stand-in speech server, each end
// in the model result the agent publishes to Brennix, with the counts the reply carried. A
// classifier's detections become model results too, while the agent holds a Brennix session.

#include "tests/daemon/agent_harness.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/http/client.hpp"
#include "core/foundation/root.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
namespace http = vurn_core::http;
namespace json = vurn_core::json;

// A POST to the proxy; status and body (0 when nothing answered).
rt::Task<std::pair<int, std::string>> post(std::uint16_t port, std::string path, std::string type, std::string body) {
  http::ClientOptions o;
  o.proxies_from_env = false;
  http::Client client(co_await boost::asio::this_coro::executor, vurn_core::runtime::Clock::system(), o);
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers.set("Content-Type", type);
  req.body = std::move(body);
  req.total_timeout = 10s;
  auto r = co_await client.send(std::move(req));
  if (!r) co_return std::pair(0, std::string());
  auto text = co_await r->read_all(1 << 20);
  co_return std::pair(r->status(), text ? *text : "");
}

std::string wav_form() {
  const std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(40, '\x01');
  return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--b--\r\n";
}

struct WithProxy : AgentHarness {
  rt::Runtime peers{rt::RuntimeOptions{1, 0}};
  FakeProvider engine{peers.executor()};
  FakeProvider whisper{peers.executor()};
  std::uint16_t port = 0;  // the proxy's, once it listens

  WithProxy() {
    settings.serve_port = 0;  // a port of the system's choosing
    settings.llm_backend_port = engine.port();
    settings.llm_backend_port_fixed = true;
    deps.serving_proxy = true;
    write_session(session());
    namespace d = vurn_core::state::desired;
    d::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), false, false});
    desired.pipelines.push_back({transcriber("p2", "ggml-base.bin", "speech", whisper.port()), false, false});
    EXPECT_TRUE(d::save_desired_state(desired, root()));
    for (const char* model : {"m.gguf", "ggml-base.bin"}) {
      put(vurn_core::models_dir(root()) / model, std::string(4096, 'x'));
      EXPECT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(root()) / model));
    }
  }
  std::pair<int, std::string> ask(std::string path, std::string type, std::string body) {
    return rt::block_on(peers, post(port, std::move(path), std::move(type), std::move(body)));
  }
  // The model results published for `pipeline` so far, parsed.
  std::vector<json::Value> results(const std::string& pipeline) {
    std::vector<json::Value> out;
    for (auto& p : puts_with("tavro/devices/d1/models/" + pipeline + "/results/")) {
      auto v = json::parse(p.payload);
      EXPECT_TRUE(v) << p.payload;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  // Waits until `n` model results of `pipeline` are out. A request that finishes soon after
  // another reaches the loop with its batch, one batch's time after the batch before began: the
  // clock is moved to that time once the loop waits for it, and only then.
  bool published(const std::string& pipeline, std::size_t n) {
    return eventually([&] {
      if (results(pipeline).size() == n) return true;
      if (clock.wait_for_timer_at(clock.now() + dm::kRequestStatsBatch, 1ms)) clock.advance(dm::kRequestStatsBatch);
      return false;
    });
  }
};

TEST(RequestStatistics, FinishedRequestsThroughTheProxyBecomeModelResults) {
  WithProxy h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 1; }));
  h.port = h.held_serve_port();
  ASSERT_NE(h.port, 0) << "the status names the port the proxy holds";
  ASSERT_TRUE(eventually([&] { return h.ask("/v1/chat/completions", "application/json", "{}").first != 0; }))
      << "the proxy listens";

  struct Case {
    const char* name;
    FakeReply reply;
    const char* body;
    std::string tokens_generated, tokens_prompt, stream, token_source;
    std::string prompt_length = "5";  // characters, not bytes
  };
  FakeReply whole;
  whole.chunks = {R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}],"usage":{"prompt_tokens":7,"completion_tokens":5,"total_tokens":12}})"};
  const Case cases[] = {
      {"whole reply with usage", whole, R"({"model":"chat","messages":[{"role":"user","content":"hello"}]})", "5",
       "7", "false", "\"usage\""},
      {"stream of three deltas", chat_stream_reply(3),
       R"({"model":"chat","stream":true,"messages":[{"role":"user","content":"hello"}]})", "3", "null", "true",
       "\"delta_count\""},
      {"a prompt of characters of two to three bytes", whole,
       R"({"model":"chat","messages":[{"role":"user","content":"ça fait 3 € — 日本語のテキスト, and a tail"}]})",
       "5", "7", "false", "\"usage\"", "34"},
  };
  std::size_t published = h.results("p1").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.engine.script({c.reply});
    ASSERT_EQ(h.ask("/v1/chat/completions", "application/json", c.body).first, 200);
    ASSERT_TRUE(h.published("p1", published + 1));
    const auto r = h.results("p1").back();
    ++published;
    EXPECT_EQ(json::write_compact(*r.find("model_id")), "\"chat\"");
    EXPECT_EQ(json::write_compact(*r.find("model_type")), "\"generation\"");
    const auto& meta = *r.find("model_output_metadata");
    EXPECT_EQ(json::write_compact(*meta.find("tokens_generated")), c.tokens_generated);
    EXPECT_EQ(json::write_compact(*meta.find("tokens_prompt")), c.tokens_prompt);
    EXPECT_EQ(json::write_compact(*meta.find("prompt_length")), c.prompt_length);
    EXPECT_EQ(json::write_compact(*meta.find("location")), "\"local\"");
    EXPECT_EQ(json::write_compact(*meta.find("stream")), c.stream);
    EXPECT_EQ(json::write_compact(*meta.find("token_source")), c.token_source);
  }

  // A burst of requests that finish together: the loop takes them all, none is lost.
  constexpr std::size_t kBurst = 6;
  h.engine.script(std::vector<FakeReply>(kBurst, whole));
  std::vector<rt::JoinHandle<std::pair<int, std::string>>> burst;
  for (std::size_t i = 0; i < kBurst; ++i) {
    burst.push_back(rt::spawn(h.peers, post(h.port, "/v1/chat/completions", "application/json",
                                            R"({"model":"chat","messages":[{"role":"user","content":"hello"}]})")));
  }
  for (auto& t : burst) {
    auto r = rt::block_on(h.peers, t.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 200);
  }
  ASSERT_TRUE(h.published("p1", published + kBurst)) << h.results("p1").size() - published;

  // The speech server serves once the engine worker reports it running.
  h.whisper.script({FakeReply{200, "application/json", {}, {R"({"text":"hello"})"}}});
  h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{{vc::engines::EngineHealth{.kind = "stt", .running = true}}}});
  const auto form = wav_form();
  ASSERT_TRUE(eventually([&] {
    return h.ask("/v1/audio/transcriptions", "multipart/form-data; boundary=b", form).first == 200;
  }));
  ASSERT_TRUE(h.published("p2", 1));
  const auto t = h.results("p2").front();
  EXPECT_EQ(json::write_compact(*t.find("model_id")), "\"speech\"");
  EXPECT_EQ(json::write_compact(*t.find("model_type")), "\"audio_transcription\"");
  const auto& meta = *t.find("model_output_metadata");
  EXPECT_EQ(json::write_compact(*meta.find("audio_bytes")), std::to_string(form.size())) << "the upload's size";
  EXPECT_EQ(json::write_compact(*meta.find("location")), "\"local\"");
  EXPECT_TRUE(h.stop());
}

TEST(ClassifierDetections, ArePublishedAsModelResultsOnlyForAClassifierWhileConnected) {
  AgentHarness h;
  namespace d = vurn_core::state::desired;
  d::DesiredState desired;
  desired.pipelines.push_back({d::Pipeline{d::Pipeline::ImageClassifier{"cam", "det.onnx"}}, false, false});
  desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), false, false});
  ASSERT_TRUE(d::save_desired_state(desired, h.root()));
  h.write_session(h.session());
  h.start();
  ASSERT_TRUE(eventually([&] { return !h.puts_with("tavro/devices/d1/status").empty(); })) << "connected";
  auto detect = [&](std::string pipeline, std::string label) {
    rt::Sender<dm::ClassifierDetection> tx = [&] {
      std::lock_guard lk(h.worker->mu);
      return *h.worker->classifier;
    }();
    rt::block_on(h.runtime, [](rt::Sender<dm::ClassifierDetection> t, dm::ClassifierDetection det) -> rt::Task<void> {
      co_await t.send(std::move(det));
    }(std::move(tx), dm::ClassifierDetection{std::move(pipeline), std::move(label), 0.75}));
  };
  auto results = [&](const std::string& pipeline) {
    return h.puts_with("tavro/devices/d1/models/" + pipeline + "/results/");
  };
  detect("p1", "not a classifier");
  detect("gone", "no such pipeline");
  detect("cam", "cat");
  ASSERT_TRUE(eventually([&] { return results("cam").size() == 1; }));
  auto r = json::parse(results("cam").front().payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write_compact(*r->find("model_id")), "\"cam\"");
  EXPECT_EQ(json::write_compact(*r->find("model_type")), "\"image_classification\"");
  EXPECT_EQ(json::write_compact(*r->find("model_output")), "\"cat\"");
  EXPECT_EQ(json::write_compact(*r->find("model_output_confidence")), "0.75");
  EXPECT_EQ(json::write_compact(*r->find("model_output_metadata")), R"({"source":"classifier"})");
  EXPECT_TRUE(results("p1").empty()) << "a language model's detection is no result";
  EXPECT_TRUE(results("gone").empty());

  // Without a Brennix session a detection is dropped.
  h.zenoh.fail_opens("no router");
  h.send(dm::AgentRequest{dm::AgentRequest::Reload{}});
  ASSERT_TRUE(eventually([&] { return !h.status().transport_connected; }));
  detect("cam", "dog");
  h.send(dm::AgentRequest{dm::AgentRequest::ShowWindow{}});  // handled after the detection
  ASSERT_TRUE(eventually([&] { return h.channels->show_window_rx.borrow() == 1; }));
  EXPECT_EQ(results("cam").size(), 1u);
  EXPECT_TRUE(h.stop());
}

}  // namespace
