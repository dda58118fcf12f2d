// `connect` while a model serves but another program holds a port the apps are given: the
// preview and the list give the port's reason, the one `status` and the Apps page give, rather
// than pointing at the port or waiting for a model.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/connect/paused.hpp"
#include "core/status/app_serving.hpp"
#include "tests/cli/connect_apps.hpp"

namespace {

using namespace vurn_test;
using namespace tessaryn;

constexpr const char* kGatewayHeld =
    "port 8120 is held by another program; stop that program and connect again, or set "
    "TESSARYN_CLAUDE_GATEWAY_PORT to a free port and restart Tessaryn Vurn";
constexpr const char* kServePortHeld =
    "port 8100 is held by another program; stop that program and restart Tessaryn Vurn so that it serves there, "
    "or set TESSARYN_SERVE_PORT to a free port";

// The preview of Claude's files with the gateway's port held says why they'd get no answers; with
// the port the gateway's own, it says nothing of it; another app's preview isn't Claude's to warn.
TEST(ConnectPorts, APreviewThroughAHeldPortSaysWhyItCantBeUsed) {
  struct Case {
    const char* app;
    bool gateway_held;
    std::string note;
  };
  const Case cases[] = {
      {"claude", true,
       std::string("note: Claude would get no answers from these settings now: ") + kGatewayHeld + "\n"},
      {"claude", false, ""},
      {"opencode", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + (c.gateway_held ? ", gateway's port held" : ""));
    Apps t;
    auto snapshot = serving_language_model();
    if (c.gateway_held) snapshot.claude_gateway_taken = 8120;
    t.agent.emplace(t.dir.path()).on(Request{Request::Status{}}, ScriptedAgent::answer(Reply{snapshot}));
    CliCommand::Connect connect;
    connect.tool = c.app;
    connect.print = true;
    auto r = t.run(CliCommand{connect});
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_NE(t.out.str().find("\"http://127.0.0.1:"), std::string::npos) << t.out.str();
    const std::string err = t.err.str();
    if (c.note.empty()) {
      EXPECT_EQ(err.find("no answers"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.note), std::string::npos) << err;
    }
  }
}

// An app put back while its port was held: the list names the port, not a model to wait for; with
// no model serving, waiting for one is the reason.
TEST(ConnectPorts, TheListGivesAPausedAppsPortAsItsOneReason) {
  struct Case {
    const char* name;
    bool model_serves;
    std::string line;
  };
  const Case cases[] = {
      {"a model serves", true,
       std::string("codex            waiting: ") + kServePortHeld + "; Codex uses its own models until then\n"},
      {"no model serves", false,
       "codex            waiting for a model to serve; Codex uses its own models until then\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Apps t;
    auto snapshot = serving_language_model();
    if (!c.model_serves) snapshot.models[0].serving = false;
    snapshot.serve_problem = "port 8100 is in use";
    t.agent.emplace(t.dir.path()).on(Request{Request::Status{}}, ScriptedAgent::answer(Reply{snapshot}));
    cn::Paused paused;
    paused.tool = "codex";
    ASSERT_TRUE(cn::write_paused_apps(t.connect_dir(), {paused}));
    ASSERT_TRUE(t.list()) << error_of(t.list());
    EXPECT_NE(t.out.str().find(c.line), std::string::npos) << t.out.str();
    EXPECT_EQ(t.out.str().find(c.model_serves ? "waiting for a model" : "held by another program"),
              std::string::npos)
        << t.out.str();
  }
}

// Claude is pointed at the gateway's port only while the agent's gateway holds it: when the
// agent can't bind it (its answer is the refusal), or says it holds it while the port's listener,
// looked at again before the write, is nobody's or another account's too, the connect is refused
// with why and Claude's settings are left as they were.
TEST(ConnectPorts, ClaudeIsPointedAtTheGatewayOnlyWhileTheAgentHoldsIt) {
  namespace vf = vurn_core::facts;
  const std::uint32_t own = ::geteuid();
  struct Case {
    const char* name;
    std::optional<std::string> agent_refuses;
    std::vector<std::uint32_t> listeners;  // the accounts listening on 8120 at the write
    std::string error;
  };
  const Case cases[] = {
      {"the agent can't bind it", std::string(kGatewayHeld), {own}, kGatewayHeld},
      {"nobody listens there",
       std::nullopt,
       {},
       "Tessaryn Vurn isn't listening on the Claude gateway's port 8120 yet; try again in a moment"},
      {"another account listens there too", std::nullopt, {own, 65534}, kGatewayHeld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Apps t;
    auto& agent = t.serving();
    if (c.agent_refuses) agent.on(Request{Request::HoldClaudeGateway{}}, ScriptedAgent::err(*c.agent_refuses));
    t.ctx.port_holders = [&c, own](std::uint16_t) {
      std::vector<vf::PortListener> held;
      held.reserve(c.listeners.size());
      for (const std::uint32_t uid : c.listeners) held.push_back(vf::PortListener{uid, held.size() + 1, false});
      return vf::PortHolders(std::move(held), own);
    };
    const fs::path settings = t.home() / ".claude" / "settings.json";
    const bool existed = fs::exists(settings);
    const std::string before = existed ? slurp(settings) : "";
    auto r = t.connect("claude");
    EXPECT_FALSE(r);
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(agent.count(Request{Request::HoldClaudeGateway{}}), 1u);
    EXPECT_EQ(fs::exists(settings), existed);
    if (existed) EXPECT_EQ(slurp(settings), before);
  }
}

}  // namespace
