// The `models` commands and the hidden `serve` against the scripted agent and the fake Brennix:
// listings, lookups, deploys with their waits, serving with its load wait, removal and settings.

#include "tests/cli/harness.hpp"
#include "app/src/models.hpp"
#include "core/json/parse.hpp"
#include "core/status/json.hpp"

namespace {

using namespace vurn_test;
using namespace tessaryn;
using MC = ModelsCommand;

const Request kStatus{Request::Status{}};

st::ModelView lm(std::string id, std::string name, std::optional<std::string> alias = std::nullopt) {
  st::ModelView m;
  m.pipeline_id = std::move(id);
  m.model_name = std::move(name);
  m.alias = std::move(alias);
  m.installed = true;
  m.settings = st::ModelSettings{8192, true, false};
  return m;
}

st::StatusSnapshot snapshot_of(std::vector<st::ModelView> models) {
  st::StatusSnapshot s;
  s.version = "2.5.3";
  s.edition = "desktop";
  s.models = std::move(models);
  s.engines = {st::EngineHealth{"llm", true, {"chat"}, {}, {}, std::nullopt, {}, std::nullopt}};
  return s;
}

std::string catalogue_json(const std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t, std::string>>& entries) {
  std::string out = "{\"models\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [id, name, type, size, file] = entries[i];
    out += (i ? "," : "") + fmt::format(R"({{"model_id":"{}","display_name":"{}","model_type":"{}","size_bytes":{},"filename_on_server":"{}"}})",
                                        id, name, type, size, file);
  }
  return out + "]}";
}

const std::string kCatalogue = catalogue_json({
    {"qwen-7b", "Qwen 7B", "language_models", 4500000000ull, "qwen7.gguf"},
    {"qwen-14b", "Qwen 14B Chat Instruct", "language_models", 999999999ull, "qwen14.gguf"},
    {"whisper", "Whisper", "audio_transcription", 1000000000ull, "whisper.bin"},
    {"owl", "Owl", "bird_watching", 12, "Owl.onnx"},
});

TEST(ModelsCommand, ListingTheDevicesModels) {
  // No models: a registered device is pointed at Brennix's catalogue, an unregistered one (which
  // Brennix offers nothing) at registering, each hint named as this run is started.
  struct Case {
    bool registered, dev_run;
    const char* want;
  };
  const Case cases[] = {
      {false, false,
       "No models on this device. Register it with `tessaryn register --registration-key <key>`; then Brennix can "
       "offer it models.\n"},
      {false, true,
       "No models on this device. Register it with `scripts/run register --registration-key <key>`; then Brennix "
       "can offer it models.\n"},
      {true, true,
       "No models on this device. See what Brennix offers with `scripts/run models available`, then add one with "
       "`scripts/run models deploy <model>`.\n"},
  };
  for (const auto& c : cases) {
    CliHarness h;
    if (c.registered) h.store_session("http://127.0.0.1:9");
    h.ctx.settings.dev_run = c.dev_run;
    h.agent_with(snapshot_of({}));
    ASSERT_TRUE(h.run(models_cmd(MC{MC::List{}})));
    EXPECT_EQ(h.out.str(), c.want) << c.registered << c.dev_run;
  }
  {
    CliHarness h;
    h.store_session("http://127.0.0.1:9");
    h.agent_with(snapshot_of({}));
    ASSERT_TRUE(h.run(models_cmd(MC{MC::List{}})));
    EXPECT_EQ(h.out.str(),
              "No models on this device. See what Brennix offers with `tessaryn models available`, then add one with "
              "`tessaryn models deploy <model>`.\n");
    h.out.str("");
    ASSERT_TRUE(h.run(CliCommand{CliCommand::Models{std::nullopt, true}}));
    EXPECT_EQ(h.out.str(), "[]\n");
  }
  CliHarness h;
  auto chat = lm("p1", "qwen7.gguf", "chat");
  chat.serving = true;
  chat.port = 8200;
  auto other = lm("p2", "whisper.bin");
  other.settings.reset();
  h.agent_with(snapshot_of({chat, other}));
  ASSERT_TRUE(h.run(CliCommand{CliCommand::Models{std::nullopt, false}}));
  EXPECT_EQ(h.out.str(), "chat [p1]: serving on 8200, 8-bit context\nwhisper.bin [p2]: installed\n");
  h.out.str("");
  ASSERT_TRUE(h.run(models_cmd(MC{MC::List{}}, true)));
  auto listed = vc::json::parse(h.out.str());
  ASSERT_TRUE(listed && listed->is_array());
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(h.out.str(), vc::json::write_pretty(vc::json::Value::array({st::to_json(chat), st::to_json(other)})) + "\n");
}

TEST(ModelsCommand, TheCatalogueInColumnsWithWhatIsOnTheDevice) {
  CliHarness h;
  auto& brennix = h.start_brennix();
  brennix.set_reply(200, kCatalogue);
  // No agent: nothing is marked.
  ASSERT_TRUE(h.run(models_cmd(MC{MC::Available{}})));
  EXPECT_EQ(h.out.str(),
            "Qwen 7B                 language model       4.5 GB  qwen-7b\n"
            "Qwen 14B Chat Instruct  language model    1000.0 MB  qwen-14b\n"
            "Whisper                 transcription        1.0 GB  whisper\n"
            "Owl                     bird_watching        0.0 MB  owl\n");
  h.out.str("");
  ASSERT_TRUE(h.run(models_cmd(MC{MC::Available{}}, true)));
  auto listed = vc::json::parse(h.out.str());
  ASSERT_TRUE(listed);
  for (const auto& e : listed->elements()) EXPECT_FALSE(e.find("on_device")->as_bool());
  EXPECT_EQ(vc::json::write_compact((*listed)[0]),
            R"({"model_id":"qwen-7b","name":"Qwen 7B","model_type":"language_models","size_bytes":4500000000,"on_device":false})");

  // With the agent: installed models whose name is the file name, exactly, are marked.
  auto owl = lm("p9", "owl.onnx");  // another case than the catalogue's "Owl.onnx"
  auto pending = lm("p8", "whisper.bin");
  pending.installed = false;
  h.agent_with(snapshot_of({lm("p1", "qwen7.gguf"), owl, pending}));
  h.out.str("");
  ASSERT_TRUE(h.run(models_cmd(MC{MC::Available{}})));
  EXPECT_EQ(h.out.str(),
            "Qwen 7B                 language model       4.5 GB  qwen-7b  (on this device)\n"
            "Qwen 14B Chat Instruct  language model    1000.0 MB  qwen-14b\n"
            "Whisper                 transcription        1.0 GB  whisper\n"
            "Owl                     bird_watching        0.0 MB  owl\n");
  brennix.set_reply(200, R"({"models":[]})");
  h.out.str("");
  ASSERT_TRUE(h.run(models_cmd(MC{MC::Available{}})));
  EXPECT_EQ(h.out.str(), "Brennix offers no models this device can run.\n");
}

TEST(ModelsCommand, BrennixCommandsNeedAStoredSession) {
  CliHarness h;
  auto r = h.run(models_cmd(MC{MC::Available{}}));
  EXPECT_EQ(CliHarness::error_of(r),
            "this device isn't registered; register it with `tessaryn register --registration-key <key>`");
  r = h.run(models_cmd(MC{MC::Deploy{"x", false}}));
  EXPECT_EQ(CliHarness::error_of(r),
            "this device isn't registered; register it with `tessaryn register --registration-key <key>`");
}

TEST(ModelsCommand, DeployLooksTheModelUpInTheCatalogue) {
  struct Case {
    std::string query;
    std::string error;  // "" when the deploy is asked for
    std::string asked;  // the model id asked for
  };
  const std::vector<Case> table = {
      {"qwen-7B", "", "qwen-7b"},
      {"QWEN 14b chat instruct", "", "qwen-14b"},
      {"whisper.BIN", "", "whisper"},  // the file name on the server counts for a deploy
      {" Qwen 7B", "Brennix offers no model called  Qwen 7B; `tessaryn models available` lists them", ""},
      {"Qwén 7B", "Brennix offers no model called Qwén 7B; `tessaryn models available` lists them", ""},
  };
  for (const auto& c : table) {
    CliHarness h;
    auto& brennix = h.start_brennix();
    brennix.script("GET", "/agent/dev/available-models", {200, kCatalogue});
    brennix.script("POST", "/agent/dev/models/" + c.asked + "/request-deploy", {200, "{}"});
    auto r = h.run(models_cmd(MC{MC::Deploy{c.query, false}}));
    EXPECT_EQ(CliHarness::error_of(r), c.error) << c.query;
    if (c.error.empty()) {
      const auto seen = brennix.seen_requests();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].target, "/agent/dev/models/" + c.asked + "/request-deploy");
      EXPECT_EQ(seen[1].content_length, "0");
      EXPECT_EQ(h.out.str().find("Follow it with `tessaryn models`.\n") != std::string::npos, true);
    }
  }
  // Two entries answer to one name.
  CliHarness h;
  auto& brennix = h.start_brennix();
  brennix.set_reply(200, catalogue_json({{"a", "Qwen", "language_models", 1, "a.gguf"}, {"b", "x", "language_models", 1, "QWEN"}}));
  auto r = h.run(models_cmd(MC{MC::Deploy{"qwen", false}}));
  EXPECT_EQ(CliHarness::error_of(r), "qwen matches more than one model; use its id: Qwen [a], x [b]");
}

TEST(ModelsCommand, DeployAnswersByWhatBrennixSays) {
  struct Case {
    const char* name;
    std::string body;
    bool installed_here;
    std::string out;
    std::string error;
  };
  const std::vector<Case> table = {
      {"accepted", R"({"status":"queued"})", false, "Asked Brennix to deploy Qwen 7B (4.5 GB).\nFollow it with `tessaryn models`.\n", ""},
      {"an unreadable body is a plain acceptance", "<html>", false,
       "Asked Brennix to deploy Qwen 7B (4.5 GB).\nFollow it with `tessaryn models`.\n", ""},
      {"already here", R"({"status":"already_installed"})", true, "Qwen 7B is already on this device.\n", ""},
      {"listed but not here", R"({"status":"already_installed"})", false, "",
       "Brennix lists Qwen 7B as on this device already, so it sent no deploy; remove it from this device in Brennix, then "
       "deploy it again"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    auto& brennix = h.start_brennix();
    brennix.script("GET", "/agent/dev/available-models", {200, kCatalogue});
    brennix.script("POST", "/agent/dev/models/qwen-7b/request-deploy", {200, c.body});
    h.agent_with(snapshot_of(c.installed_here ? std::vector<st::ModelView>{lm("p1", "qwen7.gguf")} : std::vector<st::ModelView>{}));
    auto r = h.run(models_cmd(MC{MC::Deploy{"qwen-7b", false}}));
    EXPECT_EQ(CliHarness::error_of(r), c.error);
    EXPECT_EQ(h.out.str(), c.out);
  }
  // A refusal fails the command.
  CliHarness h;
  auto& brennix = h.start_brennix();
  brennix.script("GET", "/agent/dev/available-models", {200, kCatalogue});
  brennix.script("POST", "/agent/dev/models/qwen-7b/request-deploy", {409, R"({"detail":"no room"})"});
  auto r = h.run(models_cmd(MC{MC::Deploy{"qwen-7b", false}}));
  EXPECT_NE(CliHarness::error_of(r).find("409"), std::string::npos) << CliHarness::error_of(r);
}

TEST(ModelsCommand, DeployWaitFollowsTheDownload) {
  auto fetching = [](std::uint8_t pct) {
    auto m = lm("p1", "qwen7.gguf");
    m.installed = false;
    m.progress = st::ProgressView{"downloading", pct, std::nullopt, std::nullopt};
    return m;
  };
  auto setup = [](CliHarness& h) {
    auto& brennix = h.start_brennix();
    brennix.script("GET", "/agent/dev/available-models", {200, kCatalogue});
    brennix.script("POST", "/agent/dev/models/qwen-7b/request-deploy", {200, "{}"});
    return &h.start_agent();
  };
  {
    // Not there yet, then downloading, then installed: each new line once, the last always.
    CliHarness h;
    auto* agent = setup(h);
    for (auto s : {snapshot_of({}), snapshot_of({fetching(10)}), snapshot_of({fetching(10)}), snapshot_of({fetching(60)}),
                   snapshot_of({lm("p1", "qwen7.gguf")})}) {
      agent->on(kStatus, ScriptedAgent::answer(Reply{s}));
    }
    int steps = 0;
    auto r = h.run_driven(models_cmd(MC{MC::Deploy{"Qwen 7B", true}}), kDeployWaitPoll, &steps);
    ASSERT_TRUE(r) << CliHarness::error_of(r);
    EXPECT_EQ(h.out.str(),
              "Asked Brennix to deploy Qwen 7B (4.5 GB).\nqwen7.gguf [p1]: downloading 10%\nqwen7.gguf [p1]: downloading 60%\n"
              "qwen7.gguf [p1]: installed\n");
    EXPECT_EQ(steps, 4);
  }
  {
    // Never arriving: given up after just over 120 s.
    CliHarness h;
    auto* agent = setup(h);
    agent->on(kStatus, ScriptedAgent::answer(Reply{snapshot_of({})}));
    const auto start = h.clock.now();
    auto r = h.run_driven(models_cmd(MC{MC::Deploy{"Qwen 7B", true}}), kDeployWaitPoll);
    EXPECT_EQ(CliHarness::error_of(r),
              "the deploy hasn't reached this device after 120 s; it may still arrive (check `tessaryn models`)");
    EXPECT_EQ(h.clock.now() - start, std::chrono::seconds(122));
  }
  {
    // Downloading, then neither progress nor a retry: stopped for good.
    CliHarness h;
    auto* agent = setup(h);
    auto stopped = fetching(0);
    stopped.progress.reset();
    auto retrying = stopped;
    retrying.retry_at = kWallStart + 30;
    for (auto s : {snapshot_of({fetching(5)}), snapshot_of({retrying}), snapshot_of({fetching(7)}), snapshot_of({stopped})}) {
      agent->on(kStatus, ScriptedAgent::answer(Reply{s}));
    }
    auto r = h.run_driven(models_cmd(MC{MC::Deploy{"Qwen 7B", true}}), kDeployWaitPoll);
    EXPECT_EQ(CliHarness::error_of(r),
              "the download of qwen7.gguf stopped before it finished; see `tessaryn status` for the error");
    EXPECT_NE(h.out.str().find("download retries in 28 s\n"), std::string::npos) << h.out.str();
  }
}

TEST(ModelsCommand, RemoveAndSetGoToTheAgentForTheModelTheTextNames) {
  auto chat = lm("p1", "qwen7.gguf", "chat");
  chat.display_name = "Qwen";
  chat.serving = true;
  auto speech = lm("p2", "whisper.bin");
  speech.settings.reset();
  {
    CliHarness h;
    auto& agent = h.agent_with(snapshot_of({chat, speech}));
    ASSERT_TRUE(h.run(models_cmd(MC{MC::Remove{"CHAT"}})));
    EXPECT_EQ(h.out.str(), "Removed Qwen from this device.\n");
    EXPECT_EQ(agent.received().back(), (Request{Request::RemoveModel{"p1"}}));
  }
  struct Case {
    MC::Set set;
    std::string out;
    std::string error;
    std::optional<st::ModelSettings> sent;
  };
  const std::vector<Case> table = {
      {{"chat", std::nullopt, std::nullopt, OnOff::Off}, "Changed Qwen's settings. It loads with them on its next request.\n", "",
       st::ModelSettings{8192, true, false}},
      {{"p1", ContextChoice::automatic(), OnOff::Off, OnOff::On}, "Changed Qwen's settings. It loads with them on its next request.\n",
       "", st::ModelSettings{std::nullopt, false, true}},
      {{"qwen7.gguf", ContextChoice::of(32768), std::nullopt, std::nullopt},
       "Changed Qwen's settings. It loads with them on its next request.\n", "", st::ModelSettings{32768, true, false}},
      {{"chat", std::nullopt, std::nullopt, std::nullopt}, "",
       "nothing to change: give --context, --fit-more-context or --keep-loaded", std::nullopt},
      // Not a language model comes first, whatever options are given.
      {{"p2", std::nullopt, std::nullopt, std::nullopt}, "", "whisper.bin isn't a language model, so it has no settings", std::nullopt},
      {{"p2", ContextChoice::of(4096), std::nullopt, std::nullopt}, "", "whisper.bin isn't a language model, so it has no settings",
       std::nullopt},
  };
  for (const auto& c : table) {
    CliHarness h;
    auto& agent = h.agent_with(snapshot_of({chat, speech}));
    auto r = h.run(models_cmd(MC{c.set}));
    EXPECT_EQ(CliHarness::error_of(r), c.error) << c.set.model;
    EXPECT_EQ(h.out.str(), c.out);
    if (c.sent) {
      EXPECT_EQ(agent.received().back(), (Request{Request::SetModelSettings{"p1", *c.sent}}));
    } else {
      EXPECT_EQ(agent.received().size(), 1u);
    }
  }
  // A model that does not serve gets no note.
  CliHarness h;
  chat.serving = false;
  h.agent_with(snapshot_of({chat}));
  ASSERT_TRUE(h.run(models_cmd(MC{MC::Set{"chat", std::nullopt, OnOff::On, std::nullopt}})));
  EXPECT_EQ(h.out.str(), "Changed Qwen's settings.\n");
  // The agent refusing is the command's error, as it said it.
  CliHarness refused;
  refused.agent_with(snapshot_of({chat})).on(Request{Request::RemoveModel{}}, ScriptedAgent::err("the model is busy"));
  EXPECT_EQ(CliHarness::error_of(refused.run(models_cmd(MC{MC::Remove{"chat"}}))), "the model is busy");
}

TEST(ModelsCommand, TheModelTextIsLookedUpOnTheDeviceThenInTheCatalogue) {
  auto a = lm("p1", "qwen7.gguf", "chat");
  auto b = lm("p2", "other.gguf", "chat");
  auto c = lm("p3", "Qwen14.gguf");  // the catalogue's file name differs in case
  auto d = lm("p4", "whisper.bin");
  d.display_name = "Speech";
  struct Case {
    std::string query;
    std::string result;  // the pipeline id, or the error
  };
  const std::vector<Case> table = {
      {"P1", "p1"},
      {"speech", "p4"},
      {"chat", "chat matches more than one model; use its id: chat [p1], chat [p2]"},
      {"Whisper", "p4"},  // Brennix's display name of whisper.bin
      {"qwen-7b", "p1"},  // Brennix's id of qwen7.gguf
      {"qwen-14b", "this device has no model called qwen-14b; `tessaryn models` lists them"},
      {"owl", "this device has no model called owl; `tessaryn models` lists them"},       // offered, not here
      {"qwen7.gguf ", "this device has no model called qwen7.gguf ; `tessaryn models` lists them"},
      {"dup", "this device has no model called dup; `tessaryn models` lists them"},       // two catalogue entries
  };
  for (const auto& t : table) {
    CliHarness h;
    auto& brennix = h.start_brennix();
    brennix.set_reply(200, kCatalogue.substr(0, kCatalogue.size() - 2) +
                               R"(,{"model_id":"dup","display_name":"x","model_type":"language_models","size_bytes":1,"filename_on_server":"qwen7.gguf"},)"
                               R"({"model_id":"dup2","display_name":"dup","model_type":"language_models","size_bytes":1,"filename_on_server":"qwen7.gguf"}]})");
    const auto snapshot = snapshot_of({a, b, c, d});
    auto found = rt::block_on(h.runtime, resolve_model_query(h.ctx, snapshot, t.query));
    EXPECT_EQ(found ? found->pipeline_id : found.error().text(), t.result) << t.query;
  }
  // Brennix out of reach: only the device's names count.
  CliHarness h;
  auto found = rt::block_on(h.runtime, resolve_model_query(h.ctx, snapshot_of({a}), "qwen-7b"));
  EXPECT_EQ(found.error().text(), "this device has no model called qwen-7b; `tessaryn models` lists them");
}

TEST(ModelsCommand, WithoutAnAgentEachCommandSaysHowToStartIt) {
  ScopedEnv dev("TESSARYN_DEV_RUN", std::nullopt);
  const std::vector<CliCommand> commands = {
      models_cmd(MC{MC::List{}}),          models_cmd(MC{MC::Serve{"m", true, 5}}), models_cmd(MC{MC::Stop{"m"}}),
      models_cmd(MC{MC::Remove{"m"}}),     models_cmd(MC{MC::Set{"m", {}, OnOff::On, {}}}),
      CliCommand{CliCommand::Serve{"m", false}}};
  for (const auto& command : commands) {
    CliHarness h;
    EXPECT_EQ(CliHarness::error_of(h.run(command)), "Tessaryn Vurn isn't running; start it with `tessaryn run`");
  }
  // Another failure to reach it says what went wrong.
  CliHarness h;
  h.start_agent().on(kStatus, ScriptedAgent::end_early());
  EXPECT_EQ(CliHarness::error_of(h.run(models_cmd(MC{MC::List{}}))).rfind("couldn't reach the agent: json: ", 0), 0u);
  CliHarness ok;
  ok.start_agent().on(kStatus, ScriptedAgent::err("not now"));
  EXPECT_EQ(CliHarness::error_of(ok.run(models_cmd(MC{MC::List{}}))),
            "unexpected reply from the agent: Err(\"not now\")");
  CliHarness dev_run;
  dev_run.ctx.settings.dev_run = true;
  EXPECT_EQ(CliHarness::error_of(dev_run.run(models_cmd(MC{MC::List{}}))), "Tessaryn Vurn isn't running; start it with `scripts/run`");
}

// --- serving and its wait ------------------------------------------------------------------------

st::ModelView chat_in(std::optional<st::ModelState> state, double since = kWallStart - 100.0) {
  auto m = lm("p1", "qwen7.gguf", "chat");
  m.serving = true;
  m.port = 8200;
  m.state = state;
  m.state_since = since;
  return m;
}

TEST(ServeCommand, ServingAndStoppingWithoutAWait) {
  struct Case {
    CliCommand command;
    std::string out;
    bool serve;
  };
  const std::vector<Case> table = {
      {models_cmd(MC{MC::Serve{"chat", false, 600}}), "Serving chat.\n", true},
      // --timeout alone has no effect (the parser refuses it; the runner still waits for nothing).
      {models_cmd(MC{MC::Serve{"chat", false, 30}}), "Serving chat.\n", true},
      {models_cmd(MC{MC::Stop{"chat"}}), "Stopped serving chat.\n", false},
      {CliCommand{CliCommand::Serve{"chat", false}}, "Serving chat.\n", true},
      {CliCommand{CliCommand::Serve{"chat", true}}, "Stopped serving chat.\n", false},
  };
  for (const auto& c : table) {
    CliHarness h;
    auto& agent = h.agent_with(snapshot_of({chat_in(st::ModelState::Idle)}));
    auto r = h.run(c.command);
    ASSERT_TRUE(r) << CliHarness::error_of(r);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(agent.received().size(), 2u);
    EXPECT_EQ(agent.received().back(), (Request{Request::SetServing{"p1", c.serve}}));
  }
  // A failure to reach the agent for the change, and its refusal.
  CliHarness h;
  auto& agent = h.agent_with(snapshot_of({chat_in(st::ModelState::Idle)}));
  agent.on(Request{Request::SetServing{}}, ScriptedAgent::reset());
  EXPECT_EQ(CliHarness::error_of(h.run(models_cmd(MC{MC::Stop{"chat"}}))).rfind("agent not reachable: ", 0), 0u);
  CliHarness refused;
  refused.agent_with(snapshot_of({chat_in(st::ModelState::Idle)})).on(Request{Request::SetServing{}}, ScriptedAgent::err("no"));
  EXPECT_EQ(CliHarness::error_of(refused.run(models_cmd(MC{MC::Stop{"chat"}}))), "no");
}

TEST(ServeCommand, TheWaitLoadsTheModelOnceAndFollowsIt) {
  {
    // Already loaded: no load request.
    CliHarness h;
    auto& agent = h.agent_with(snapshot_of({chat_in(st::ModelState::Loaded)}));
    auto r = h.run(models_cmd(MC{MC::Serve{"chat", true, 600}}));
    ASSERT_TRUE(r) << CliHarness::error_of(r);
    EXPECT_EQ(h.out.str(), "Serving chat.\nchat is loaded and answering.\n");
    EXPECT_EQ(agent.count(Request{Request::LoadModel{}}), 0u);
  }
  {
    // Idle: one load request, each new line once, then loaded.
    CliHarness h;
    auto& agent = h.start_agent();
    auto loading = chat_in(st::ModelState::Loading, kWallStart);
    loading.load_expected_secs = 4.0;
    for (auto m : {chat_in(st::ModelState::Idle), chat_in(st::ModelState::Idle), loading, loading, chat_in(st::ModelState::Loaded)}) {
      agent.on(kStatus, ScriptedAgent::answer(Reply{snapshot_of({m})}));
    }
    int steps = 0;
    auto r = h.run_driven(models_cmd(MC{MC::Serve{"chat", true, 600}}), kServeWaitPoll, &steps);
    ASSERT_TRUE(r) << CliHarness::error_of(r);
    EXPECT_EQ(h.out.str(),
              "Serving chat.\n"
              "chat [p1]: serving on 8200, context unknown, 8-bit context, loads on the next request\n"
              "chat [p1]: serving on 8200, context unknown, 8-bit context, loading into memory, about 12%\n"
              "chat [p1]: serving on 8200, context unknown, 8-bit context, loading into memory, about 25%\n"
              "chat is loaded and answering.\n");
    EXPECT_EQ(agent.count(Request{Request::LoadModel{}}), 1u);
    EXPECT_EQ(steps, 3);
  }
  {
    // An old failure sends one load request and does not end the wait; a new one does.
    CliHarness h;
    auto& agent = h.start_agent();
    auto old_failure = chat_in(st::ModelState::Failed, kWallStart - 50);
    old_failure.load_error = "old";
    auto new_failure = chat_in(st::ModelState::Failed, kWallStart + 1);
    for (auto m : {chat_in(st::ModelState::Idle), old_failure, old_failure, new_failure}) {
      agent.on(kStatus, ScriptedAgent::answer(Reply{snapshot_of({m})}));
    }
    agent.on(kStatus, ScriptedAgent::answer(Reply{snapshot_of({old_failure})}));
    // The first status is the one that resolves the model; the wait starts with the second.
    auto r = h.run_driven(models_cmd(MC{MC::Serve{"chat", true, 600}}), kServeWaitPoll);
    EXPECT_EQ(CliHarness::error_of(r), "chat failed to load: its engine gave no reason");
    EXPECT_EQ(agent.count(Request{Request::LoadModel{}}), 1u);
  }
  {
    CliHarness h;
    auto& agent = h.start_agent();
    agent.on(kStatus, ScriptedAgent::answer(Reply{snapshot_of({chat_in(st::ModelState::Idle)})}));
    agent.on(kStatus, ScriptedAgent::answer(Reply{snapshot_of({})}));
    EXPECT_EQ(CliHarness::error_of(h.run(models_cmd(MC{MC::Serve{"chat", true, 600}}))), "the model is no longer on this device");
  }
  {
    CliHarness h;
    h.agent_with(snapshot_of({chat_in(st::ModelState::Idle)})).on(Request{Request::LoadModel{}}, ScriptedAgent::err("no room"));
    EXPECT_EQ(CliHarness::error_of(h.run(models_cmd(MC{MC::Serve{"chat", true, 600}}))), "no room");
  }
  {
    // Not a language model: refused before anything is sent.
    CliHarness h;
    auto speech = chat_in(st::ModelState::Idle);
    speech.settings.reset();
    auto& agent = h.agent_with(snapshot_of({speech}));
    EXPECT_EQ(CliHarness::error_of(h.run(models_cmd(MC{MC::Serve{"chat", true, 600}}))),
              "chat isn't a language model, so there's no load to wait for; serve it without --wait");
    EXPECT_EQ(agent.received().size(), 1u);
  }
}

TEST(ServeCommand, WaitLimitsOfZeroOneAndTheLargestCount) {
  struct Case {
    std::uint64_t secs;
    int rounds_until_loaded;  // 0: never loads
    std::string error;
    int statuses;  // status requests in all, the first resolving the model
  };
  const std::vector<Case> table = {
      {0, 0, "chat didn't load within 0 s; see `tessaryn status`", 3},
      // Rounds at 0, 0.5, 1.0 and 1.5 s: only the last is past the limit.
      {1, 0, "chat didn't load within 1 s; see `tessaryn status`", 5},
      {18446744073709551615ull, 6, "", 8},
  };
  for (const auto& c : table) {
    CliHarness h;
    auto& agent = h.start_agent();
    const auto starting = snapshot_of({chat_in(st::ModelState::Starting)});
    agent.on(kStatus, ScriptedAgent::answer(Reply{starting}));
    for (int i = 0; i < (c.rounds_until_loaded ? c.rounds_until_loaded : 1); ++i) agent.on(kStatus, ScriptedAgent::answer(Reply{starting}));
    if (c.rounds_until_loaded) agent.on(kStatus, ScriptedAgent::answer(Reply{snapshot_of({chat_in(st::ModelState::Loaded)})}));
    auto r = h.run_driven(models_cmd(MC{MC::Serve{"chat", true, c.secs}}), kServeWaitPoll);
    EXPECT_EQ(CliHarness::error_of(r), c.error) << c.secs;
    EXPECT_EQ(agent.count(kStatus), static_cast<std::size_t>(c.statuses)) << c.secs;
    // A starting model's line is printed once.
    EXPECT_EQ(h.out.str().rfind("Serving chat.\nchat [p1]: starting\n", 0), 0u) << h.out.str();
  }
}

}  // namespace
