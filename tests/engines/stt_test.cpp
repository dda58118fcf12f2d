#include <gtest/gtest.h>

#include <memory>

#include "core/engines/stt.hpp"
#include "core/foundation/log.hpp"
#include "core/http/client.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

namespace rt = vurn_core::runtime;
namespace stt = vurn_core::engines::stt;
namespace d = vurn_core::state::desired;
namespace vlog = vurn_core::log;
namespace http = vurn_core::http;
using vurn_core::CoreError;
using vurn_core::Result;
using vurn_test::PortHold;
using vurn_test::refs;
using vurn_test::ScopedEnv;
using vurn_test::TempDir;
using vurn_test::transcriber;

namespace {

struct Fixture {
  TempDir dir;
  rt::Runtime runtime;
  std::shared_ptr<int> fetches = std::make_shared<int>(0);
  std::unique_ptr<stt::SpeechEngine> engine;

  Fixture() {
    vurn_test::install_fake_engine(stt::whisper_server_program(dir.path()));
    std::filesystem::create_directories(dir.path() / "logs");
    stt::SpeechEngineOptions o;
    o.fetch_build = [fetches = fetches](std::filesystem::path, std::shared_ptr<http::Client>) -> vurn_core::engines::EngineJob {
      ++*fetches;
      co_return Result<void, CoreError>{};
    };
    engine = std::make_unique<stt::SpeechEngine>(rt::Clock::system(), std::move(o));
  }
  ~Fixture() { rt::block_on(runtime, engine->stop()); }

  Result<void, CoreError> apply(const std::vector<d::Pipeline>& ps) {
    return rt::block_on(runtime, engine->apply(refs(ps), dir.path(), nullptr));
  }
};

}  // namespace

TEST(SpeechEngine, ArgumentsAndPorts) {
  TempDir dir;
  auto p = transcriber("t", "ggml-base.bin", "speech");
  EXPECT_EQ(stt::whisper_server_args(p, dir.path(), stt::SpeechEngineOptions{}.default_port),
            (std::vector<std::string>{"--model", (dir.path() / "models" / "ggml-base.bin").string(), "--host",
                                      "127.0.0.1", "--port", "8003"}));
  EXPECT_EQ(stt::whisper_server_args(p, dir.path(), 9100).back(), "9100");
  auto& t = std::get<d::Pipeline::AudioTranscriber>(p.value);
  t.serving->port = 9200;
  t.engine = {"de", 4, 5};
  EXPECT_EQ(stt::whisper_server_args(p, dir.path(), 9100),
            (std::vector<std::string>{"--model", (dir.path() / "models" / "ggml-base.bin").string(), "--host",
                                      "127.0.0.1", "--port", "9200", "--language", "de", "--threads", "4",
                                      "--beam-size", "5"}));
}

TEST(SpeechEngine, ServesTheSmallestIdAndWarnsOnce) {
  struct Case {
    std::vector<std::string> ids;
    std::string served;
  };
  for (const Case& c : {Case{{"b", "a"}, "a"}, Case{{"ab", "a"}, "a"}, Case{{"a", "ab"}, "a"}}) {
    std::vector<d::Pipeline> ps;
    ps.reserve(c.ids.size());
    for (const auto& id : c.ids) ps.push_back(transcriber(id, "m.bin", "name-" + id, vurn_test::free_port_run(1)));
    auto chosen = stt::chosen_transcriber(refs(ps));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->pipeline_id(), c.served);
  }

  Fixture f;
  vlog::Capture cap;
  const std::uint16_t port = vurn_test::free_port_run(1);
  std::vector<d::Pipeline> ps = {transcriber("b", "b.bin", "bee", port), transcriber("a", "a.bin", "ay", port)};
  ASSERT_TRUE(f.apply(ps));
  ASSERT_TRUE(vurn_test::wait_for_runs(stt::whisper_server_program(f.dir.path()), 1));
  ASSERT_TRUE(f.apply(ps));
  auto warns = cap.at(vlog::Level::Warn, "whisper-server serves one speech-to-text model at a time; the others don't serve");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(*warns[0].field("requested"), "2");
  EXPECT_EQ(*warns[0].field("serving"), "ay");
  EXPECT_EQ(cap.count(vlog::Level::Info, "serving ay (stt) on port " + std::to_string(port)), 1u);
  // The second apply with the same pipelines neither fetched nor restarted.
  EXPECT_EQ(*f.fetches, 1);
  EXPECT_EQ(vurn_test::fake_engine_runs(stt::whisper_server_program(f.dir.path())).size(), 1u);
  auto h = f.engine->health(refs(ps));
  EXPECT_EQ(h.kind, "stt");
  EXPECT_TRUE(h.running);
  EXPECT_EQ(h.models, std::vector<std::string>{"ay"});
}

TEST(SpeechEngine, ChangedArgumentsRestartOnTheSamePortAndTheServerTranscribes) {
  Fixture f;
  const std::uint16_t port = vurn_test::free_port_run(1);
  std::vector<d::Pipeline> ps = {transcriber("a", "a.bin", "ay", port)};
  ASSERT_TRUE(f.apply(ps));
  ASSERT_TRUE(vurn_test::wait_for_runs(stt::whisper_server_program(f.dir.path()), 1));
  const pid_t first = vurn_test::fake_engine_pids(stt::whisper_server_program(f.dir.path()))[0];
  std::get<d::Pipeline::AudioTranscriber>(ps[0].value).engine.beam_size = 3;
  ASSERT_TRUE(f.apply(ps));  // the running server holds the port: no port check
  EXPECT_FALSE(vurn_test::process_alive(first));
  EXPECT_EQ(*f.fetches, 1);
  ASSERT_TRUE(vurn_test::wait_for_runs(stt::whisper_server_program(f.dir.path()), 2));
  const auto pids = vurn_test::fake_engine_pids(stt::whisper_server_program(f.dir.path()));
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[1], first);
  EXPECT_TRUE(vurn_test::process_alive(pids[1])) << "the restarted server runs";
  const auto runs = vurn_test::fake_engine_runs(stt::whisper_server_program(f.dir.path()));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[1].find("--beam-size 3"), std::string::npos);

  // The stand-in answers a multipart upload once it listens.
  auto text = rt::block_on(f.runtime, [port]() -> rt::Task<std::string> {
    http::ClientOptions o;
    o.proxies_from_env = false;
    http::Client client(co_await boost::asio::this_coro::executor, vurn_core::runtime::Clock::system(), o);
    for (int i = 0; i < 300; ++i) {
      http::ClientRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/inference";
      req.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
      req.body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--XyZ--\r\n";
      auto r = co_await client.send(std::move(req));
      if (r) {
        auto body = co_await r->read_all(1 << 16);
        co_return body ? *body : "";
      }
      co_await rt::sleep_for(rt::Clock::system(), std::chrono::milliseconds(10));
    }
    co_return "";
  }());
  EXPECT_EQ(text, R"({"text":" Hello from the fake whisper-server."})");
}

TEST(SpeechEngine, NothingToTranscribeStopsTheServer) {
  Fixture f;
  vlog::Capture cap;
  std::vector<d::Pipeline> none = {vurn_test::language_model("l", "l.gguf", "chat")};
  ASSERT_TRUE(f.apply(none));  // nothing ran: stops silently
  EXPECT_EQ(cap.count(vlog::Level::Info, "nothing left to transcribe; whisper-server stopped"), 0u);
  std::vector<d::Pipeline> ps = {transcriber("a", "a.bin", "ay", vurn_test::free_port_run(1))};
  ASSERT_TRUE(f.apply(ps));
  ASSERT_TRUE(vurn_test::wait_for_runs(stt::whisper_server_program(f.dir.path()), 1));
  const pid_t pid = vurn_test::fake_engine_pids(stt::whisper_server_program(f.dir.path()))[0];
  ASSERT_TRUE(f.apply(none));
  EXPECT_EQ(cap.count(vlog::Level::Info, "nothing left to transcribe; whisper-server stopped"), 1u);
  EXPECT_FALSE(f.engine->is_running());
  EXPECT_FALSE(vurn_test::process_alive(pid));
  // After a stop the same pipeline starts again.
  ASSERT_TRUE(f.apply(ps));
  EXPECT_TRUE(f.engine->is_running());
  EXPECT_EQ(*f.fetches, 2);
}

TEST(SpeechEngine, RefusesATakenPortAndAHostileModelName) {
  Fixture f;
  PortHold other;
  std::vector<d::Pipeline> ps = {transcriber("a", "a.bin", "ay", other.port())};
  auto r = f.apply(ps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "whisper-server port " + std::to_string(other.port()) +
                                  " is already in use by another process");
  EXPECT_FALSE(f.engine->is_running());

  for (const char* name : {"../../../etc/passwd", "sub/a.bin", "..", ""}) {
    std::vector<d::Pipeline> bad = {transcriber("a", name, "ay", vurn_test::free_port_run(1))};
    auto refused = f.apply(bad);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(), "the model file " + std::string(name) + " is not a plain file name");
    EXPECT_FALSE(f.engine->is_running());
  }
  EXPECT_TRUE(vurn_test::fake_engine_runs(stt::whisper_server_program(f.dir.path())).empty());
}

TEST(SpeechEngine, ServingEndpointNeedsARunningEngineAndAnInstalledTranscriber) {
  d::DesiredState state;
  state.pipelines.push_back(vurn_test::installed(transcriber("b", "b.bin", "bee", 9300)));
  state.pipelines.push_back(vurn_test::installed(transcriber("a", "a.bin", "ay")));
  vurn_core::engines::EngineHealth running;
  running.kind = "stt";
  running.running = true;
  const d::ServingPorts ports{8100, 8003};
  EXPECT_EQ(vurn_core::lifecycle::speech_serving_endpoint(state, {running}, ports),
            std::make_pair(std::string("ay"), std::uint16_t{8003}));
  running.running = false;
  EXPECT_FALSE(vurn_core::lifecycle::speech_serving_endpoint(state, {running}, ports));
  running.running = true;
  state.pipelines[1].installed = false;
  EXPECT_EQ(vurn_core::lifecycle::speech_serving_endpoint(state, {running}, ports),
            std::make_pair(std::string("bee"), std::uint16_t{9300}));
}
