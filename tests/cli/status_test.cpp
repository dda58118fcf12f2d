// `status` and the status lines: whole-text goldens from a running agent and from status.json,
// the JSON and diagnostics forms, and tables over the lines' edge cases.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/src/status.hpp"
#include "core/daemon/guard.hpp"
#include "core/facts/port_holder.hpp"
#include "core/json/parse.hpp"
#include "core/status/app_serving.hpp"
#include "core/status/json.hpp"
#include "tests/cli/harness.hpp"
#include "tests/support/built.hpp"

namespace {

// The store's error as the HTTP client words it when nothing listens at its address.
constexpr const char* kStoreRefused =
    "artifact store: http: error sending request for url (http://127.0.0.1:9/index/manifest.v1.json): tcp "
    "connect error: Connection refused (os error 111)";

using namespace vurn_test;
using namespace tessaryn;
namespace fs = std::filesystem;
namespace health = vurn_core::telemetry::health;

std::string golden(const std::string& name) {
  return slurp(fs::path(vurn_test::built::test_source_dir()) / "fixtures" / "cli" / name);
}

st::ModelView model(std::string id, std::string name) {
  st::ModelView m;
  m.pipeline_id = std::move(id);
  m.model_name = std::move(name);
  return m;
}

// A snapshot with a line of every kind.
st::StatusSnapshot busy_snapshot() {
  st::StatusSnapshot s;
  s.version = "2.5.3";
  s.edition = "desktop";
  s.phase = st::Phase::Serving;
  s.engines = {st::EngineHealth{"llm", true, {"chat", "big"}, {}, {}, std::nullopt, {}, std::nullopt},
               st::EngineHealth{"stt", false, {}, {}, {}, std::string("port 8003 is taken"), {}, std::nullopt},
               st::EngineHealth{"classify", true, {"birds"}, {}, {}, std::nullopt, {}, std::nullopt}};
  s.update_available = "2.6.0";
  s.device = st::DeviceView{"dev-1", "desk"};
  auto chat = model("p1", "qwen.gguf");
  chat.display_name = "Qwen 7B";
  chat.alias = "chat";
  chat.installed = chat.serving = true;
  chat.port = 8200;
  chat.context = 32768;
  chat.context_source = "device";
  chat.settings = st::ModelSettings{32768, true, true};
  chat.size_bytes = 4500000000ull;
  chat.state = st::ModelState::Loaded;
  chat.layers_on_gpu = 20;
  chat.layers = 33;
  auto fetching = model("p2", "llama.gguf");
  fetching.progress = st::ProgressView{"downloading", 42, 12500000, 125};
  auto waiting = model("p3", "w.bin");
  waiting.retry_at = kWallStart + 90;
  auto idle = model("p4", "m4.gguf");
  idle.alias = "a4";
  idle.installed = true;
  auto broken = model("p5", "m5.gguf");
  broken.alias = "gone";
  broken.installed = broken.serving = true;
  broken.state = st::ModelState::Failed;
  broken.load_error = "out of memory";
  auto loading = model("p6", "big.gguf");
  loading.alias = "big";
  loading.installed = loading.serving = true;
  loading.port = 8201;
  loading.context = 8192;
  loading.context_source = "control";
  loading.settings = st::ModelSettings{};
  loading.state = st::ModelState::Loading;
  loading.state_since = kWallStart - 30.0;
  loading.load_expected_secs = 60.0;
  s.models = {chat, fetching, waiting, idle, broken, loading};
  s.transport_connected = true;
  s.serve_port = 8100;
  s.lan_api = "http://192.168.1.5:8100/v1";
  s.gpus = std::vector<st::GpuView>{{"CUDA0", "RTX 4090", 24000000000ull, 20000000000ull}};
  s.health.verdict = health::Verdict::Warnings;
  s.health.conditions = {"the speech engine is stopped"};
  s.health.recent = {health::Problem{kWallStart - 125, health::Severity::Warning, "port taken", 3},
                     health::Problem{kWallStart - 7200, health::Severity::Error, "download failed", 1}};
  return s;
}

std::string with_root(std::string text, const fs::path& root) {
  const std::string mark = "{ROOT}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), root.string());
  return text;
}

void set_mtime(const fs::path& file, std::int64_t unix_secs) {
  timespec times[2] = {{unix_secs, 0}, {unix_secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(StatusCommand, TextFromARunningAgentMatchesItsGolden) {
  CliHarness h;
  h.agent_with(busy_snapshot());
  h.store_session("https://api.staging.test/api/v1");
  auto r = h.run(CliCommand{CliCommand::Status{}});
  ASSERT_TRUE(r) << CliHarness::error_of(r);
  EXPECT_EQ(h.out.str(), with_root(golden("status_live.txt"), h.root()));
  EXPECT_EQ(h.err.str(), "");
}

TEST(StatusCommand, TextFromTheStatusFileMatchesItsGolden) {
  CliHarness h;
  fs::create_directories(vc::state_dir(h.root()));
  auto s = busy_snapshot();
  s.serving_via = "the peer desk-2";
  put(vc::status_file_path(h.root()), st::to_pretty_json(s));
  set_mtime(vc::status_file_path(h.root()), kWallStart - 300);
  auto r = h.run(CliCommand{CliCommand::Status{}});
  ASSERT_TRUE(r) << CliHarness::error_of(r);
  EXPECT_EQ(h.out.str(), with_root(golden("status_stored.txt"), h.root()));
}

// A listener given up on at the start is said as it holds now: while a program still holds its port
// a restart alone doesn't serve there, so the line says to stop that program first; once the port
// is free, a restart serves there.
TEST(StatusCommand, AGivenUpListenerSaysWhatServesThereNow) {
  const std::string given_up =
      "port 8100 was held by another program when Tessaryn Vurn started; restart Tessaryn Vurn to serve there";
  struct Case {
    const char* what;
    std::string problem;
    bool held_now;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"still held", given_up, true,
       "port 8100 was held by another program when Tessaryn Vurn started; stop the program that holds port 8100, "
       "then restart Tessaryn Vurn"},
      {"free since", given_up, false, given_up},
      {"tried again", "port 8100 is in use; trying again", true, "port 8100 is in use; trying again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = busy_snapshot();
    s.serve_port = 8100;
    s.serve_problem = c.problem;
    st::set_apps_serving(s);
    CliHarness h;
    h.ctx.port_holders = [held = c.held_now](std::uint16_t port) {
      if (!held || port != 8100) return vurn_core::facts::PortHolders({}, ::geteuid());
      return vurn_core::facts::PortHolders({{::geteuid(), 1, false}}, ::geteuid());
    };
    h.agent_with(s);
    auto r = h.run(CliCommand{CliCommand::Status{}});
    ASSERT_TRUE(r) << CliHarness::error_of(r);
    const std::string out = h.out.str();
    EXPECT_NE(out.find("  local API: not serving (" + c.said + ")\n"), std::string::npos) << out;
  }
}

// Another program holds the serve port while the models run: the local API's line says why, and
// the model lines give no other reason (no "serving on", which would promise an address). A
// stored status says what the models did when it was written.
TEST(StatusCommand, WithItsPortHeldTheModelsLinesLeaveTheReasonToTheLocalApi) {
  auto s = busy_snapshot();
  s.serve_problem = "port 8100 is in use";
  st::set_apps_serving(s);
  ASSERT_TRUE(s.apps_port_problem);
  {
    CliHarness h;
    h.agent_with(s);
    auto r = h.run(CliCommand{CliCommand::Status{}});
    ASSERT_TRUE(r) << CliHarness::error_of(r);
    const std::string out = h.out.str();
    EXPECT_NE(out.find("  local API: not serving (port 8100 is in use)\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("  model Qwen 7B (chat, 4.5 GB) [p1]: running on its engine, context 32768 (set here), 8-bit "
                 "context, kept loaded, loaded, partly on the CPU (20 of 33 layers on the GPU); no app reaches "
                 "it until the local API serves\n"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find("  model big [p6]: running on its engine, context 8192 (set by Brennix), loading into memory, "
                 "about 50%; no app reaches it until the local API serves\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("serving on"), std::string::npos) << out;
  }
  CliHarness h;
  fs::create_directories(vc::state_dir(h.root()));
  put(vc::status_file_path(h.root()), st::to_pretty_json(s));
  auto r = h.run(CliCommand{CliCommand::Status{}});
  ASSERT_TRUE(r) << CliHarness::error_of(r);
  EXPECT_NE(h.out.str().find("[p1]: serving on 8200, context 32768"), std::string::npos) << h.out.str();
}

// A status file an older agent wrote holds no port: the local API named is the one this
// command's settings give.
TEST(StatusCommand, AStoredStatusWithoutAPortNamesTheSettingsPort) {
  struct Case {
    std::uint16_t settings_port;
    const char* line;
  };
  for (const Case& c : {Case{8100, "  local API: http://localhost:8100/v1\n"},
                        Case{18123, "  local API: http://localhost:18123/v1\n"}}) {
    SCOPED_TRACE(c.settings_port);
    CliHarness h;
    h.ctx.settings.serve_port = c.settings_port;
    fs::create_directories(vc::state_dir(h.root()));
    auto doc = st::to_json(busy_snapshot());
    ASSERT_EQ(doc.erase("serve_port"), 1u);
    put(vc::status_file_path(h.root()), vc::json::write_compact(doc));
    auto r = h.run(CliCommand{CliCommand::Status{}});
    ASSERT_TRUE(r) << CliHarness::error_of(r);
    EXPECT_NE(h.out.str().find(c.line), std::string::npos) << h.out.str();
  }
}

TEST(StatusCommand, WithoutAnAgentOrAFileItSaysNotRunning) {
  struct Case {
    CliCommand::Status command;
    bool dev_run;
    std::string out;
    std::string err;
  };
  // The person is told how to start the agent; a script reads "running" from the JSON.
  const std::string start = "note: start Tessaryn Vurn with `tessaryn run`\n";
  const std::vector<Case> table = {
      {{false, std::nullopt}, false, "tessaryn not running\n", start},
      {{false, std::nullopt}, true, "tessaryn not running\n", "note: start Tessaryn Vurn with `scripts/run`\n"},
      {{true, std::nullopt}, false, "{\"running\":false}\n", ""},
      // Without a snapshot there is nothing to diagnose: no file.
      {{false, fs::path("diag.txt")}, false, "tessaryn not running\n", start},
      {{true, fs::path("diag.txt")}, false, "{\"running\":false}\n", ""},
  };
  for (const auto& c : table) {
    CliHarness h;
    h.ctx.settings.dev_run = c.dev_run;
    auto command = c.command;
    if (command.diagnostics) command.diagnostics = h.root() / *command.diagnostics;
    auto r = h.run(CliCommand{command});
    ASSERT_TRUE(r);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_FALSE(fs::exists(h.root() / "diag.txt"));
  }
}

TEST(StatusCommand, TheAgentsAnswerOrTheFileDecidesWhereTheSnapshotComesFrom) {
  struct Case {
    const char* name;
    bool agent;                          // a scripted agent listens
    std::optional<ScriptedAgent::Step> answer;  // its answer to Status (none: a snapshot)
    bool file;                           // status.json holds a snapshot
    std::string header;                  // the first line of the text ("" for none)
  };
  const std::vector<Case> table = {
      {"live", true, std::nullopt, true, "tessaryn 2.5.3 desktop (Serving)\n"},
      {"agent answers Err", true, ScriptedAgent::err("busy"), true, "tessaryn 2.5.3 desktop (not running)\n"},
      {"agent answers Ok", true, ScriptedAgent::answer(Reply::ok()), true, "tessaryn 2.5.3 desktop (not running)\n"},
      {"agent resets", true, ScriptedAgent::reset(), true, "tessaryn 2.5.3 desktop (running but not answering)\n"},
      {"agent silent", true, ScriptedAgent::silent(), true, "tessaryn 2.5.3 desktop (running but not answering)\n"},
      {"agent silent, no file", true, ScriptedAgent::silent(), false, "tessaryn running but not answering\n"},
      {"stale socket, file", false, std::nullopt, true, "tessaryn 2.5.3 desktop (not running)\n"},
      {"agent answers Err, no file", true, ScriptedAgent::err("busy"), false, "tessaryn not running\n"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    fs::create_directories(vc::state_dir(h.root()));
    if (c.file) put(vc::status_file_path(h.root()), st::to_pretty_json(busy_snapshot()));
    if (c.agent && c.answer) {
      h.start_agent().on(Request{Request::Status{}}, *c.answer);
    } else if (c.agent) {
      h.agent_with(busy_snapshot());
    } else {
      ScriptedAgent::stale_socket(h.root());
    }
    // A silent agent is waited for to the answer limit (only then is the clock moved: an answer
    // must never lose a race against it).
    const bool silent = std::string_view(c.name).starts_with("agent silent");
    auto run = [&](CliCommand::Status command) {
      return silent ? h.run_driven(CliCommand{command}, vc::daemon::kAnswerLimit) : h.run(CliCommand{command});
    };
    ASSERT_TRUE(run({}));
    EXPECT_EQ(h.out.str().substr(0, c.header.size()), c.header);
    EXPECT_EQ(h.out.str().find("  last known state (") != std::string::npos, c.header.find("running") != std::string::npos && c.file);
    const bool not_answering = c.header.find("not answering") != std::string::npos;
    EXPECT_EQ(h.err.str().find("note: an agent holds the control socket but gave no answer") != std::string::npos, not_answering)
        << h.err.str();
    // A stopped agent's report keeps its lines and says how to start one.
    const bool stopped = c.header.find("not running") != std::string::npos;
    EXPECT_EQ(h.err.str().find("note: start Tessaryn Vurn with `tessaryn run`\n") != std::string::npos, stopped)
        << h.err.str();

    // The JSON form carries where it came from; nothing else is added.
    h.out.str("");
    ASSERT_TRUE(run({true, std::nullopt}));
    if (!c.file && (c.header == "tessaryn not running\n" || not_answering)) {
      EXPECT_EQ(h.out.str(), not_answering ? "{\"running\":true,\"answering\":false}\n" : "{\"running\":false}\n");
      continue;
    }
    auto value = vc::json::parse(h.out.str());
    ASSERT_TRUE(value);
    ASSERT_NE(value->find("running"), nullptr);
    const bool running = c.header.find("(Serving)") != std::string::npos || not_answering;
    EXPECT_EQ(value->find("running")->as_bool(), running);
    auto expected = st::to_json(busy_snapshot());
    expected.set("running", vc::json::Value(running));
    if (not_answering) expected.set("answering", vc::json::Value(false));
    EXPECT_EQ(h.out.str(), vc::json::write_pretty(expected) + "\n");
  }
}

TEST(StatusCommand, DiagnosticsAreWrittenOwnerOnlyInPlaceOfAnyOtherOutput) {
  for (bool json : {false, true}) {
    CliHarness h;
    h.agent_with(busy_snapshot());
    put(vc::logs_dir(h.root()) / "agent.log", "INFO tessaryn: started\n");
    const fs::path file = h.root() / "support" / "diag.txt";
    auto r = h.run(CliCommand{CliCommand::Status{json, file}});
    ASSERT_TRUE(r) << CliHarness::error_of(r);
    EXPECT_EQ(h.out.str(), "diagnostics written to " + file.string() + "\n");
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string report = slurp(file);
    EXPECT_NE(report.find("\"running\": true"), std::string::npos);
    EXPECT_NE(report.find("INFO tessaryn: started"), std::string::npos);
  }
  // A file that cannot be written fails the command with the I/O error.
  CliHarness h;
  h.agent_with(busy_snapshot());
  put(h.root() / "plain", "x");
  auto r = h.run(CliCommand{CliCommand::Status{false, h.root() / "plain" / "diag.txt"}});
  EXPECT_EQ(CliHarness::error_of(r).rfind("io: ", 0), 0u) << CliHarness::error_of(r);
  EXPECT_EQ(h.out.str(), "");
}

TEST(StatusCommand, TheStoredStatesAgeIsUnknownWhenTheFileIsFromTheFuture) {
  struct Case {
    std::int64_t mtime;
    std::string line;
  };
  const std::vector<Case> table = {
      {kWallStart, "  last known state (0s ago): Idle\n"},
      {kWallStart - 59, "  last known state (59s ago): Idle\n"},
      {kWallStart - 86400 * 3, "  last known state (3d ago): Idle\n"},
      {kWallStart + 1, "  last known state (age unknown): Idle\n"},
  };
  for (const auto& c : table) {
    CliHarness h;
    st::StatusSnapshot s;
    s.version = "2.5.3";
    s.edition = "headless";
    s.phase = st::Phase::Idle;
    put(vc::status_file_path(h.root()), st::to_pretty_json(s));
    set_mtime(vc::status_file_path(h.root()), c.mtime);
    ASSERT_TRUE(h.run(CliCommand{CliCommand::Status{}}));
    EXPECT_EQ(h.out.str(),
              "tessaryn 2.5.3 headless (not running)\n" + c.line + "  local API: http://localhost:8100/v1\n  health: healthy\n");
  }
}

TEST(StatusCommand, DeviceGpuAndEngineLinesAppearOnlyAsTheSnapshotSays) {
  struct Case {
    const char* name;
    std::function<void(st::StatusSnapshot&)> change;
    std::optional<std::string> session_api;  // none: no session stored
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> table = {
      {"no device", [](st::StatusSnapshot& s) { s.device.reset(); }, "https://api.staging.test/api/v1", {},
       {"  device:", "  control link:", "  control:"}},
      {"built-in base", [](st::StatusSnapshot&) {}, std::string(vc::facts::kDefaultApiBase),
       {"  device: desk (dev-1)\n", "  control link: connected\n"}, {"  control:"}},
      {"no session", [](st::StatusSnapshot& s) { s.device->name.reset(); s.transport_connected = false; }, std::nullopt,
       {"  device: unnamed (dev-1)\n", "  control link: disconnected\n"}, {"  control:"}},
      {"no gpus known", [](st::StatusSnapshot& s) { s.gpus.reset(); }, std::nullopt, {}, {"  gpu:"}},
      {"no gpus", [](st::StatusSnapshot& s) { s.gpus = std::vector<st::GpuView>{}; }, std::nullopt, {"  gpu: CPU only\n"}, {}},
      {"two gpus", [](st::StatusSnapshot& s) { s.gpus->push_back({"Vulkan1", "Arc", 8000000000ull, 999999999ull}); },
       std::nullopt, {"  gpu: RTX 4090 (CUDA0), 20.0 GB free; Arc (Vulkan1), 1000.0 MB free\n"}, {}},
      {"engines", [](st::StatusSnapshot& s) {
         s.engines = {st::EngineHealth{"classify", false, {"a"}, {}, {}, std::string("crashed"), {}, std::nullopt},
                      st::EngineHealth{"classifier", true, {}, {}, {}, std::nullopt, {}, std::nullopt},
                      st::EngineHealth{"llm", true, {"q\"x"}, {}, {}, std::string("slow"), {}, std::nullopt}};
       },
       std::nullopt,
       {"  classify: stopped [\"a\"] (crashed)\n", "  classifier: running []\n", "  llm: running [\"q\\\"x\"] (slow)\n"},
       {"loaded"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    auto s = busy_snapshot();
    c.change(s);
    h.agent_with(s);
    if (c.session_api) h.store_session(*c.session_api);
    ASSERT_TRUE(h.run(CliCommand{CliCommand::Status{}}));
    const std::string text = h.out.str();
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

// The local API's address names `localhost` while the agent holds both loopback addresses, else
// 127.0.0.1; a Claude gateway that can't reach the local API is said to serve nothing.
TEST(StatusCommand, TheAddressAndTheGatewayLineFollowWhatTheAgentHolds) {
  struct Case {
    const char* name;
    bool ipv4_only, cut_off;
    std::string present, absent;
  };
  const std::string cut = "  Claude gateway: not serving (it can't reach the local API; restart Tessaryn Vurn)\n";
  const Case cases[] = {
      {"both loopback addresses held", false, false, "  local API: http://localhost:8100/v1\n", cut},
      {"no IPv6 loopback", true, false, "  local API: http://127.0.0.1:8100/v1\n", "localhost"},
      {"the Claude gateway cut off from the local API", false, true, cut, "http://127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    auto s = busy_snapshot();
    s.serve_ipv4_only = c.ipv4_only;
    s.claude_gateway_cut_off = c.cut_off;
    h.agent_with(s);
    ASSERT_TRUE(h.run(CliCommand{CliCommand::Status{}}));
    EXPECT_NE(h.out.str().find(c.present), std::string::npos) << h.out.str();
    EXPECT_EQ(h.out.str().find(c.absent), std::string::npos) << h.out.str();
  }
}

TEST(StatusLines, AgesSizesAndDurations) {
  const std::vector<std::pair<std::uint64_t, std::string>> ages = {
      {0, "0s ago"}, {59, "59s ago"}, {60, "1m ago"}, {3599, "59m ago"}, {3600, "1h ago"},
      {86399, "23h ago"}, {86400, "1d ago"}, {864000, "10d ago"}};
  for (const auto& [secs, text] : ages) EXPECT_EQ(format_age(secs), text) << secs;
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0.0 MB"}, {49999, "0.0 MB"}, {50000, "0.1 MB"}, {999999999, "1000.0 MB"}, {1000000000, "1.0 GB"},
      {4500000000ull, "4.5 GB"}, {18446744073709551615ull, "18446744073.7 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;
  const std::vector<std::pair<std::uint64_t, std::string>> durations = {
      {0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {61, "2 min"}, {3540, "59 min"},
      {3541, "1 h 0 min"}, {3600, "1 h 0 min"}, {3601, "1 h 1 min"}, {7260, "2 h 1 min"}};
  for (const auto& [secs, text] : durations) EXPECT_EQ(format_duration(secs), text) << secs;
}

TEST(StatusLines, ModelLinesByState) {
  const double now = kWallStart;
  auto serving = [](st::ModelView m) {
    m.installed = m.serving = true;
    m.alias = "chat";
    m.port = 8200;
    return m;
  };
  auto base = model("p1", "qwen.gguf");
  struct Case {
    const char* name;
    st::ModelView m;
    std::string line;
  };
  auto with = [](st::ModelView m, auto change) {
    change(m);
    return m;
  };
  const std::vector<Case> table = {
      {"extras: alias beside a display name, then the size",
       with(serving(base),
            [](auto& m) {
              m.display_name = "Qwen";
              m.size_bytes = 4500000000ull;
            }),
       "Qwen (chat, 4.5 GB) [p1]: serving on 8200"},
      {"alias as the label is not repeated", with(serving(base), [](auto& m) { m.size_bytes = 4500000000ull; }),
       "chat (4.5 GB) [p1]: serving on 8200"},
      {"not installed", base, "qwen.gguf [p1]: not installed"},
      {"retry passed", with(base, [](auto& m) { m.retry_at = kWallStart - 5; }),
       "qwen.gguf [p1]: download retries in 0 s"},
      {"progress without rate",
       with(base,
            [](auto& m) {
              m.progress = st::ProgressView{"verifying", 100, {}, {}};
            }),
       "qwen.gguf [p1]: verifying 100%"},
      {"starting", with(serving(base), [](auto& m) { m.state = st::ModelState::Starting; }),
       "chat [p1]: starting"},
      {"no engine lists the alias", with(serving(base), [](auto& m) { m.alias = "other"; }),
       "other [p1]: not running (engine stopped)"},
      {"no engine, failed",
       with(serving(base),
            [](auto& m) {
              m.alias = "other";
              m.state = st::ModelState::Failed;
              m.load_error = "oom";
            }),
       "other [p1]: not running: oom"},
      {"inference off", with(serving(base), [](auto& m) { m.inference = false; }),
       "chat [p1]: loaded (inference off)"},
      {"inference on", with(serving(base), [](auto& m) { m.inference = true; }), "chat [p1]: running inference"},
      {"no port", with(serving(base), [](auto& m) { m.port.reset(); }), "chat [p1]: serving"},
      {"context from Brennix",
       with(serving(base),
            [](auto& m) {
              m.context = 4096;
              m.context_source = "control";
            }),
       "chat [p1]: serving on 8200, context 4096 (set by Brennix)"},
      {"loading, nothing expected",
       with(serving(base),
            [](auto& m) {
              m.state = st::ModelState::Loading;
              m.state_since = kWallStart - 75.5;
              m.load_expected_secs = 0.0;
            }),
       "chat [p1]: serving on 8200, loading into memory, 2 min so far"},
      {"loading past its expected time",
       with(serving(base),
            [](auto& m) {
              m.state = st::ModelState::Loading;
              m.state_since = kWallStart - 100;
              m.load_expected_secs = 10.0;
            }),
       "chat [p1]: serving on 8200, loading into memory, about 99%"},
      {"loading since the future",
       with(serving(base),
            [](auto& m) {
              m.state = st::ModelState::Loading;
              m.state_since = kWallStart + 100;
            }),
       "chat [p1]: serving on 8200, loading into memory, 0 s so far"},
      {"idle", with(serving(base), [](auto& m) { m.state = st::ModelState::Idle; }),
       "chat [p1]: serving on 8200, loads on the next request"},
      {"failed: its engine lists it, but it serves nothing",
       with(serving(base), [](auto& m) { m.state = st::ModelState::Failed; }),
       "chat [p1]: not running (failed to load)"},
      {"failed with its error",
       with(serving(base),
            [](auto& m) {
              m.state = st::ModelState::Failed;
              m.load_error = "oom";
            }),
       "chat [p1]: not running: oom"},
      {"all on the gpu",
       with(serving(base),
            [](auto& m) {
              m.state = st::ModelState::Loaded;
              m.layers_on_gpu = 33;
              m.layers = 33;
            }),
       "chat [p1]: serving on 8200, loaded"},
  };
  st::StatusSnapshot s;
  s.engines = {st::EngineHealth{"llm", true, {"chat"}, {}, {}, std::nullopt, {}, std::nullopt}};
  for (const auto& c : table) EXPECT_EQ(format_model_line(s, c.m, now), c.line) << c.name;
  // A stopped engine serves nothing.
  s.engines[0].running = false;
  EXPECT_EQ(format_model_line(s, serving(base), now), "chat [p1]: not running (engine stopped)");
}

TEST(StatusLines, TheHealthBlockShowsTenProblemsAndTheLogsWhenNotHealthy) {
  health::Health h;
  for (int i = 0; i < 12; ++i) {
    h.recent.push_back(health::Problem{static_cast<std::uint64_t>(kWallStart - i * 60), i % 2 ? health::Severity::Error : health::Severity::Warning,
                                       "problem " + std::to_string(i), static_cast<std::uint32_t>(i)});
  }
  h.recent[0].at = kWallStart + 30;  // ahead of the clock: age 0
  std::ostringstream out;
  format_health_block(h, "/data", kWallStart, out);
  const std::string text = out.str();
  EXPECT_EQ(
      text.rfind(
          "  health: healthy\n  recent:\n      0s ago  warning  Problem 0.\n      1m ago  error    Problem 1.\n"
          "      2m ago  warning  Problem 2. (x2)\n",
          0),
      0u)
      << text;
  EXPECT_NE(text.find("Problem 9. (x9)"), std::string::npos);
  EXPECT_EQ(text.find("Problem 10"), std::string::npos);
  EXPECT_EQ(text.find("  logs:"), std::string::npos);
  h.verdict = health::Verdict::Errors;
  h.recent.clear();
  h.conditions = {"a", "b"};
  out.str("");
  format_health_block(h, "/data", kWallStart, out);
  EXPECT_EQ(out.str(), "  health: errors\n    a\n    b\n  logs: /data/logs\n");
}

// No engine installed and the store not reached: the model's line and the engine's say so in the
// words the windows give it, never in the HTTP client's; --verbose adds the exact text.
TEST(StatusCommand, AFailureOfTheProgramsOwnLayersIsSaidInWords) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    CliHarness h;
    h.ctx.verbose = verbose;
    auto s = busy_snapshot();
    s.engines = {st::EngineHealth{"llm", false, {}, {}, {}, std::string(kStoreRefused), {}, std::nullopt}};
    s.models[4].load_error = kStoreRefused;
    s.models[4].load_cause = vurn_core::engines::FailureCause::ModelStore;
    h.agent_with(s);
    ASSERT_TRUE(h.run(CliCommand{CliCommand::Status{}}));
    const std::string text = h.out.str();
    const std::string words = "Can't reach the model store; Vurn tries again in a minute.";
    EXPECT_NE(text.find("  model gone [p5]: not running: " + words + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  llm: stopped [] (" + words + ")\n"), std::string::npos) << text;
    const std::string details = std::string(21, ' ') + "details: " + kStoreRefused + "\n";
    std::size_t shown = 0;
    for (auto at = text.find(details); at != std::string::npos; at = text.find(details, at + 1)) ++shown;
    EXPECT_EQ(shown, verbose ? 2u : 0u) << text;
    if (!verbose) EXPECT_EQ(text.find("os error"), std::string::npos) << text;
  }
}

}  // namespace
