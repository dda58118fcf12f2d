// `tessaryn run` as a process, told by a stand-in Brennix (its API and a Zenoh router on
// loopback) to deploy a model while it runs: the model's file comes from the stand-in, the page
// the model lists is let in as soon as Brennix hears "model deployed", and the engine serves the
// model from that file within a second of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon/startup.hpp"
#include "core/engines/llm/config.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/engines/stt.hpp"
#include "core/foundation/root.hpp"
#include "core/json/write.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/store/claim.hpp"
#include "core/transport/zenoh.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/browser_pages.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/test_zenoh_router.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace llm = vurn_core::engines::llm;
namespace stt = vurn_core::engines::stt;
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

// Whether a process of the stand-in at `program` still runs with `model` among its arguments.
bool runs_model(const fs::path& program, const fs::path& model) {
  for (const auto& run : fake_engine_runs(program)) {
    const pid_t pid = static_cast<pid_t>(std::stol(run));
    if (run.find(" " + model.string()) != std::string::npos && process_alive(pid)) return true;
  }
  return false;
}

std::string chat() {
  return http_post(g_port, "/v1/chat/completions",
                   R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})");
}

// The model file the engine's configuration gives the model "chat" names `model`.
bool chat_configured_from(const fs::path& root, const std::string& model) {
  const auto models = llm::config::read_swap_config_models(root);
  const auto* chat = models ? models->find("chat") : nullptr;
  return chat && vurn_core::json::write_compact(*chat).find(model) != std::string::npos;
}

// The program on `root`, signed in to a stand-in Brennix whose router carries its commands, and
// Brennix's side of that router.
struct DeployingAgent {
  explicit DeployingAgent(fs::path at) : root(std::move(at)) {
    vc::state::session::Session session;
    session.identity = {"d1", "key-secret", brennix.base(), std::string("box"), std::nullopt};
    session.transport = {"zenoh", {router.locator()}, "", ""};
    EXPECT_TRUE(vc::state::session::write_session(session, root));
  }
  ~DeployingAgent() {
    if (brennix_side) rt::block_on(runtime, zn::close_zenoh_session(brennix_side, rt::Clock::system()));
  }
  DeployingAgent(const DeployingAgent&) = delete;
  DeployingAgent& operator=(const DeployingAgent&) = delete;

  std::string log() const { return slurp(vc::logs_dir(root) / "agent.log"); }

  // The program started, once its API answers and it listens for Brennix's commands.
  bool start() {
    reaper.pid = start_agent(root, 0, nullptr, -1,
                             {{"TESSARYN_API_BASE", brennix.base()}, {"TESSARYN_ARTIFACT_BASE", store.base()}});
    return reaper.pid > 0 &&
           eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }) &&
           eventually([&] { return subscribed(router, kInbox); });
  }

  // Brennix deploys `config` (a pipeline) with the command id `id`.
  bool deploy(const vc::json::Value& config, const std::string& id = "dep1") {
    if (!brennix_side) {
      auto opened = rt::block_on(runtime, zn::open_transport({"zenoh", {router.locator()}, "", ""}, "brennix", {},
                                                             zn::client_opener(rt::Clock::system())));
      if (!opened) return false;
      brennix_side.emplace(std::move(*opened));
    }
    const std::string deploy = R"({"type":"DEPLOY_MODEL","id":")" + id + R"(","pipeline_id":")" +
                               std::string(config.find("pipeline_id")->as_string()) + R"(","model_name":")" +
                               std::string(config.find("model_name")->as_string()) + R"(","config":)" +
                               vc::json::write_compact(config) + "}";
    return static_cast<bool>(rt::block_on(runtime, zn::put_body(*brennix_side, kInbox, deploy)));
  }

  // The deploy's result as Brennix got it, none when none came within 30 s.
  std::optional<std::string> result() {
    const std::string key = "tavro/devices/d1/commands/dep1/result";
    (void)eventually([&] { return router_put_on(router, key).has_value(); }, std::chrono::seconds(30));
    return router_put_on(router, key);
  }

  // The program's exit code after a terminate signal.
  int stop() {
    if (::kill(reaper.pid, SIGTERM) != 0) return -1;
    return wait_exit(reaper.pid);
  }

  static constexpr const char* kInbox = "tavro/devices/d1/commands/inbox";
  fs::path root;
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  FakeBrennix brennix{runtime.executor()};
  FakeStore store{runtime};
  TestZenohRouter router{TestZenohRouter::Options{}};
  std::optional<zn::ZenohTransport> brennix_side;
  Reaper reaper;
};

// A deploy while the program runs, and what serves the deployed model.
struct DeployCase {
  const char* what;
  std::vector<vc::state::desired::PipelineEntry> before;  // on disk and served at the start
  bool engine_runs;                                       // the language-model engine runs before the deploy
  vurn_core::json::Value config;                          // the deployed pipeline
  // Whether the deployed model serves from its new file, asked again until it does.
  std::function<bool(const fs::path& root)> serves;
};

vurn_core::json::Value chat_for_page(const std::string& id, const std::string& model) {
  auto config = lm_config(id, model, "chat");
  config.set("serving",
             vc::json::Value::object({{"alias", "chat"}, {"origins", vc::json::Value::array({kHttpsPage})}}));
  return config;
}

std::vector<DeployCase> deploy_cases(std::uint16_t speech_port) {
  auto chat_answered = [](const fs::path&) { return chat().starts_with("HTTP/1.1 200"); };
  auto speech = vc::json::Value::object(
      {{"kind", "audio_transcriber"},
       {"pipeline_id", "t1"},
       {"model_name", "new.bin"},
       {"engine", vc::json::Value::object()},
       {"serving",
        vc::json::Value::object({{"alias", "speech"}, {"port", static_cast<std::uint64_t>(speech_port)}})}});
  return {
      {"a model deployed while the engine serves another",
       {{language_model("p0", "base.gguf", "base"), false, false}},
       true,
       chat_for_page("p1", "m.gguf"),
       chat_answered},
      {"the first model, the engine never started", {}, false, chat_for_page("p1", "m.gguf"), chat_answered},
      {"a pipeline deployed again with a new model file",
       {{language_model("p1", "old.gguf", "chat"), false, false}},
       true,
       lm_config("p1", "m.gguf", "chat"),
       [](const fs::path& root) {
         // The old file's server gone first: a completion it was still answering as the proxy
         // took the new file would hold the stand-in proxy up while that server ends.
         return chat_configured_from(root, "m.gguf") &&
                !runs_model(llm::model_server_program(root), vc::models_dir(root) / "old.gguf") &&
                chat().starts_with("HTTP/1.1 200") &&
                runs_model(llm::model_server_program(root), vc::models_dir(root) / "m.gguf");
       }},
      {"a transcriber that takes over as the served one",
       {{transcriber("t9", "old.bin", "speech", speech_port), false, false}},
       false,
       speech,
       [](const fs::path& root) {
         return runs_model(stt::whisper_server_program(root), vc::models_dir(root) / "new.bin") &&
                !runs_model(stt::whisper_server_program(root), vc::models_dir(root) / "old.bin") &&
                http_transcribe(g_port, "words").starts_with("HTTP/1.1 200");
       }},
  };
}

// The stand-in engines installed with `before` served, the speech-to-text server among them.
void install_engines(const fs::path& root, const std::vector<vc::state::desired::PipelineEntry>& before) {
  vc::state::desired::DesiredState desired;
  desired.pipelines = before;
  install_engine(root, "", "", desired);
  install_fake_engine(stt::whisper_server_program(root));
  put(vc::store::speech_engine_dir(root) / ".artifact-sha256", "00");
  put(vc::store::speech_engine_dir(root) / ".artifact-build", "linux-x64-cpu");
}

// A model deployed while the program runs: the moment Brennix is told "model deployed", the page
// the model lists is let in (before, it is refused): the listing names the model and the preflight
// is answered, with the page's CORS headers. Before an upkeep round could nudge it, the engine
// serves the model from its new file: the completion is answered 200 by the model's own server (a redeployed
// pipeline's old file no longer answers), and a transcriber that takes over is the one the speech
// server runs.
TEST(RunProcess, AModelDeployedWhileItServesIsOpenToItsPageAsSoonAsBrennixHearsOfIt) {
  const std::uint16_t speech_port = free_port_run(1);
  ASSERT_NE(speech_port, 0);
  for (auto& c : deploy_cases(speech_port)) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto& root = dir.path();
    DeployingAgent agent(root);
    install_engines(root, c.before);
    const std::string model = std::string(c.config.find("model_name")->as_string());
    const std::string model_bytes = "GGUF" + std::string(64 * 1024, 'x');
    agent.brennix.answer(
        "GET", "/models/" + std::string(c.config.find("pipeline_id")->as_string()) + "/download/d1/agent",
        FakeBrennix::Reply{200, model_bytes});
    ASSERT_TRUE(agent.start()) << agent.log();
    if (c.engine_runs) {
      ASSERT_TRUE(eventually([&] { return !http_get(g_backend, "/health").empty(); }))
          << "the engine runs" << agent.log();
    }
    for (const auto& entry : c.before) {
      if (entry.pipeline.kind() != vc::state::desired::PipelineKind::AudioTranscriber) continue;
      ASSERT_TRUE(eventually([&] {
        return runs_model(stt::whisper_server_program(root), vc::models_dir(root) / entry.pipeline.model_name());
      })) << "the speech server runs the model served before"
          << agent.log();
    }
    const auto* origins = c.config.find("serving")->find("origins");
    const bool for_page = origins != nullptr && origins->size() > 0;
    if (for_page) expect_page_answers(g_port, {kHttpsPage, false});

    ASSERT_TRUE(agent.deploy(c.config));
    const auto result = agent.result();
    ASSERT_TRUE(result) << agent.log();
    const auto told = Steady::now();
    // At once, with no wait between Brennix hearing of it and the page's requests: each is let in
    // with the page's CORS headers.
    if (for_page) (void)expect_page_answers(g_port, {kHttpsPage, true}, false);
    EXPECT_EQ(result, R"({"status":"completed","output":"model deployed"})");
    EXPECT_EQ(slurp(vc::models_dir(root) / model), model_bytes);
    // Served from the new file before the agent's next upkeep round could have nudged the engine
    // (a round comes every 5 s): the deploy itself hands the model over. The second left below
    // the round is room for a loaded machine to start the model's server.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        told + vc::daemon::kUpkeepPeriod - std::chrono::seconds(1) - Steady::now());
    EXPECT_TRUE(eventually([&] { return c.serves(root); }, std::max(left, std::chrono::milliseconds(0))))
        << "completion: " << chat() << "\nswap config: " << slurp(llm::config::swap_config_path(root))
        << agent.log();
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - told).count();
    std::printf("%s: served %.1f ms after \"model deployed\"\n", c.what, ms);
    EXPECT_EQ(agent.stop(), 0);
  }
}

// The line `tessaryn status` gives the pipeline `id` once its state settles (neither downloading
// nor starting), empty when it has not within 20 s.
std::string settled_model_line(const fs::path& root, const std::string& id) {
  const ProgramEnv env = {{"TESSARYN_ROOT", root.string()}};
  const fs::path scratch = root.parent_path();
  std::string line;
  (void)eventually(
      [&] {
        const std::string out = run_tessaryn({"status"}, env, scratch).out;
        const auto at = out.find(" [" + id + "]: ");
        if (at == std::string::npos) return false;
        line = out.substr(at + id.size() + 5, out.find('\n', at) - at - id.size() - 5);
        return line.starts_with("serving") || line.starts_with("not running");
      },
      std::chrono::seconds(20));
  return line;
}

// A model the engine could not be given while its proxy runs on (here its configuration file can't
// be replaced; a full disk does the same) is not said to serve: `tessaryn status` says it doesn't
// run and why, the engine lists only what its proxy holds, and the completion is not served.
TEST(RunProcess, AModelTheRunningProxyWasNotGivenIsNotSaidToServe) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  DeployingAgent agent(root);
  install_engines(root, {{language_model("p0", "base.gguf", "base"), false, false}});
  // The model is on disk already: the deploy takes it as it is.
  put(vc::models_dir(root) / "m.gguf", "GGUF");
  ASSERT_TRUE(vc::lifecycle::model_files::write_size_marker(vc::models_dir(root) / "m.gguf"));
  ASSERT_TRUE(agent.start()) << agent.log();
  ASSERT_TRUE(eventually([&] { return !http_get(g_backend, "/health").empty(); })) << agent.log();
  const auto config = llm::config::swap_config_path(root);
  ASSERT_TRUE(eventually([&] { return fs::exists(config); })) << agent.log();
  fs::remove(config);
  fs::create_directories(config / "in-the-way");

  ASSERT_TRUE(agent.deploy(lm_config("p1", "m.gguf", "chat")));
  ASSERT_EQ(agent.result(), R"({"status":"completed","output":"model deployed"})") << agent.log();
  const std::string line = settled_model_line(root, "p1");
  EXPECT_TRUE(line.starts_with("not running: its engine couldn't take it: ")) << line << agent.log();
  const std::string out = run_tessaryn({"status"}, {{"TESSARYN_ROOT", root.string()}}, dir.path()).out;
  EXPECT_NE(out.find("  llm: running [\"base\"]\n"), std::string::npos) << out;
  EXPECT_FALSE(chat().starts_with("HTTP/1.1 200"));
  EXPECT_EQ(agent.stop(), 0);
}

// A download the store answers with an error: Brennix gets the failure, and `tessaryn status` says
// it in one sentence, the same for the model and in its recent problems, and one that is true:
// nothing tries again until the model is deployed again.
TEST(RunProcess, AFailedDownloadIsSaidInOneSentenceThatSaysHowToStartItAgain) {
  TempDir dir;
  DeployingAgent agent(dir.path());
  agent.brennix.answer("GET", "/models/p1/download/d1/agent",
                       FakeBrennix::Reply{500, R"({"error":"the model store is down"})"});
  ASSERT_TRUE(agent.start()) << agent.log();
  ASSERT_TRUE(agent.deploy(lm_config("p1", "m.gguf", "chat")));
  const auto result = agent.result();
  ASSERT_TRUE(result) << agent.log();
  EXPECT_TRUE(result->starts_with(R"({"status":"failed","output":")")) << *result;

  const std::string sentence =
      "The download failed. Deploy it again from Brennix's Dashboard to retry the download.";
  const ProgramEnv env = {{"TESSARYN_ROOT", dir.path().string()}};
  ProgramRan ran;
  // The model's line, and the same sentence among the recent problems.
  EXPECT_TRUE(eventually(
      [&] {
        ran = run_tessaryn({"status"}, env, dir.path());
        return ran.out.find(
                   "  model m.gguf [p1]: not served: the download failed. Deploy it again from Brennix's "
                   "Dashboard "
                   "to retry the download.\n") != std::string::npos &&
               ran.out.find(sentence) != std::string::npos;
      },
      std::chrono::seconds(20)))
      << ran.out << ran.err;
  EXPECT_EQ(ran.out.find("tries again"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("Download failed"), std::string::npos) << "no second sentence for it\n" << ran.out;
  EXPECT_EQ(agent.stop(), 0);
}

// The line `tessaryn status` gives the pipeline `id`, once `want` holds of it (empty when it doesn't
// within 20 s); `out` the whole text last seen.
std::string model_line_once(const fs::path& root, const std::string& id,
                            const std::function<bool(const std::string&)>& want, std::string& out) {
  const ProgramEnv env = {{"TESSARYN_ROOT", root.string()}};
  std::string line;
  (void)eventually(
      [&] {
        out = run_tessaryn({"status"}, env, root.parent_path()).out;
        const auto at = out.find(" [" + id + "]: ");
        if (at == std::string::npos) return false;
        line = out.substr(at + id.size() + 5, out.find('\n', at) - at - id.size() - 5);
        return want(line);
      },
      std::chrono::seconds(20));
  return want(line) ? line : std::string();
}

// A pipeline that serves "chat", deployed again with a new model file: it isn't served until that
// file is in (the deploy takes it off at once), and everything a person reads says so, the chat's
// 503 too: the status's model line and its engine line while the download runs, the status JSON;
// once the download failed, that "chat" isn't served and how to serve it again, also after a
// restart; and a deploy again that downloads serves "chat" from the new file.
TEST(RunProcess, ARedeployedModelIsSaidToBeReplacedUntilItsNewFileIsIn) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  DeployingAgent agent(root);
  install_engines(root, {{language_model("p1", "old.gguf", "chat"), false, false}});
  const std::string download = "/models/p1/download/d1/agent";
  agent.brennix.answer("GET", download, FakeBrennix::Reply{200, "", FakeBrennix::Mode::Hang});
  ASSERT_TRUE(agent.start()) << agent.log();
  ASSERT_TRUE(eventually([&] { return chat().starts_with("HTTP/1.1 200"); })) << chat() << agent.log();

  ASSERT_TRUE(agent.deploy(lm_config("p1", "m.gguf", "chat")));
  std::string out;
  const std::string line = model_line_once(
      root, "p1", [](const std::string& l) { return l.starts_with("being replaced"); }, out);
  EXPECT_TRUE(line.ends_with("not served until its new file is in")) << out << agent.log();
  EXPECT_NE(out.find("  llm: running [\"chat\"]; \"chat\" is being replaced and isn't served until its new file "
                     "is in\n"),
            std::string::npos)
      << out;
  const std::string refused = chat();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("\\\"chat\\\" is being replaced and isn't served until its new model file is in"),
            std::string::npos)
      << refused;
  const std::string json = run_tessaryn({"status", "--json"}, {{"TESSARYN_ROOT", root.string()}}, dir.path()).out;
  EXPECT_TRUE(json.find("\"replacing\":true") != std::string::npos ||
              json.find("\"replacing\": true") != std::string::npos)
      << json;

  // Deployed again while it downloads, from a store that fails: "chat" still isn't served,
  // and the words say so and how to serve it again.
  agent.brennix.answer("GET", download, FakeBrennix::Reply{500, R"({"error":"the model store is down"})"});
  ASSERT_TRUE(agent.deploy(lm_config("p1", "m2.gguf", "chat"), "dep2"));
  const std::string how = "Deploy it again from Brennix's Dashboard to retry the download.";
  const std::string failed = model_line_once(
      root, "p1", [](const std::string& l) { return l.starts_with("not served: "); }, out);
  EXPECT_EQ(failed, "not served: the download failed. " + how) << out << agent.log();
  EXPECT_NE(out.find("  llm: running [\"chat\"]; \"chat\" isn't served: its new file didn't download\n"),
            std::string::npos)
      << out;
  const std::string after_failure = chat();
  EXPECT_TRUE(after_failure.starts_with("HTTP/1.1 503")) << after_failure;
  EXPECT_NE(after_failure.find("\\\"chat\\\" isn't served: its new model file didn't download; deploy it again "
                               "from Brennix's Dashboard to retry the download"),
            std::string::npos)
      << after_failure;

  // After a restart (the download is tried again, and its body is cut): not served, and how to
  // serve it.
  agent.brennix.answer("GET", download,
                       FakeBrennix::Reply{200, "GGUF" + std::string(64 * 1024, 'x'), FakeBrennix::Mode::Cut});
  EXPECT_EQ(agent.stop(), 0);
  ASSERT_TRUE(agent.start()) << agent.log();
  EXPECT_EQ(model_line_once(
                root, "p1", [](const std::string& l) { return l.starts_with("not served: "); }, out),
            "not served: the download failed. " + how)
      << out << agent.log();
  EXPECT_FALSE(chat().starts_with("HTTP/1.1 200"));

  // Deployed again from a store that has the file: "chat" serves from it.
  const std::string model_bytes = "GGUF" + std::string(64 * 1024, 'x');
  agent.brennix.answer("GET", download, FakeBrennix::Reply{200, model_bytes});
  ASSERT_TRUE(agent.deploy(lm_config("p1", "m3.gguf", "chat"), "dep3"));
  EXPECT_TRUE(eventually([&] { return chat().starts_with("HTTP/1.1 200"); }, std::chrono::seconds(20)))
      << chat() << agent.log();
  EXPECT_EQ(slurp(vc::models_dir(root) / "m3.gguf"), model_bytes);
  EXPECT_TRUE(settled_model_line(root, "p1").starts_with("serving")) << agent.log();
  EXPECT_EQ(agent.stop(), 0);
}

// Beside a model that serves, a request for the one being replaced is refused as well, although the
// engine still holds its old file: 503 with what it waits for; the other model answers as ever.
TEST(RunProcess, ARequestForAModelBeingReplacedIsRefusedBesideOneThatServes) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  DeployingAgent agent(root);
  install_engines(root, {{language_model("p0", "base.gguf", "base"), false, false},
                         {language_model("p1", "old.gguf", "chat"), false, false}});
  agent.brennix.answer("GET", "/models/p1/download/d1/agent",
                       FakeBrennix::Reply{200, "", FakeBrennix::Mode::Hang});
  ASSERT_TRUE(agent.start()) << agent.log();
  ASSERT_TRUE(eventually([&] { return chat().starts_with("HTTP/1.1 200"); })) << chat() << agent.log();
  ASSERT_TRUE(agent.deploy(lm_config("p1", "m.gguf", "chat")));
  std::string out;
  ASSERT_NE(model_line_once(
                root, "p1", [](const std::string& l) { return l.starts_with("being replaced"); }, out),
            "")
      << out << agent.log();
  const std::string refused = chat();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("\\\"chat\\\" is being replaced and isn't served until its new model file is in"),
            std::string::npos)
      << refused;
  const std::string base =
      http_post(g_port, "/v1/chat/completions", R"({"model":"base","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_TRUE(base.starts_with("HTTP/1.1 200")) << base;
  EXPECT_EQ(agent.stop(), 0);
}

// A download that fills the disk leaves no part of the model behind: the disk has its room again,
// and Brennix is told the disk is full.
TEST(RunProcess, ADownloadThatFillsTheDiskLeavesNoPartOfTheModel) {
  TempDir dir;
  FullDisk disk(dir.path() / "root", "8m");
  if (!disk.mounted) GTEST_SKIP() << "needs root to mount a small disk";
  DeployingAgent agent(disk.at);
  agent.brennix.answer("GET", "/models/p1/download/d1/agent",
                       FakeBrennix::Reply{200, "GGUF" + std::string(16 << 20, 'x')});
  ASSERT_TRUE(agent.start()) << agent.log();
  const auto free_before = fs::space(disk.at).available;
  ASSERT_TRUE(agent.deploy(lm_config("p1", "m.gguf", "chat")));
  const auto result = agent.result();
  ASSERT_TRUE(result) << agent.log();
  EXPECT_TRUE(result->starts_with(R"({"status":"failed","output":")")) << *result;
  EXPECT_NE(result->find("No space left"), std::string::npos) << *result;
  EXPECT_FALSE(fs::exists(vc::models_dir(disk.at) / "m.gguf.part"));
  EXPECT_FALSE(fs::exists(vc::models_dir(disk.at) / "m.gguf"));
  // The room the download took is free again (the agent's own files may have grown a little).
  EXPECT_GT(fs::space(disk.at).available + (1 << 20), free_before);
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
