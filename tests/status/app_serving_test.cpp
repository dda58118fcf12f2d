// "Can an app be served now" over a snapshot: a language model the engine runs and that did not
// fail to load, or a route off the device; nothing else counts.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/status/app_serving.hpp"

namespace {

namespace st = vurn_core::status;

st::ModelView running_model() {
  return st::ModelView{.pipeline_id = "p1",
                       .model_name = "m.gguf",
                       .alias = "m",
                       .installed = true,
                       .serving = true,
                       .context = 8192,
                       .settings = st::ModelSettings{},
                       .state = st::ModelState::Loaded};
}

TEST(AppServing, OnlyAModelTheEngineRunsOrARouteElsewhereServesApps) {
  struct Case {
    const char* name;
    std::function<void(st::StatusSnapshot&)> arrange;
    bool serves;
  };
  const Case cases[] = {
      {"loaded", [](auto&) {}, true},
      {"still loading, its context known", [](auto& s) { s.models[0].state = st::ModelState::Loading; }, true},
      {"failed to load", [](auto& s) { s.models[0].state = st::ModelState::Failed; }, false},
      {"not listed by the engine yet",
       [](auto& s) {
         s.models[0].context.reset();
         s.models[0].state = st::ModelState::Starting;
       },
       false},
      {"listed by the engine, its context unknown", [](auto& s) { s.models[0].context.reset(); }, true},
      {"parked, its context unknown",
       [](auto& s) {
         s.models[0].context.reset();
         s.models[0].state = st::ModelState::Idle;
       },
       true},
      {"the serving port held by another program", [](auto& s) { s.serve_problem = "port 8100 is in use"; },
       false},
      {"the serving proxy at its first bind", [](auto& s) { s.serve_problem = "starting"; }, false},
      {"only the Claude gateway's port held", [](auto& s) { s.claude_gateway_taken = 8120; }, true},
      {"only the Claude gateway cut off from the proxy", [](auto& s) { s.claude_gateway_cut_off = true; }, true},
      {"a route elsewhere, the serving port held",
       [](auto& s) {
         s.models.clear();
         s.serving_via = "gpt-5 (routed by policy)";
         s.serve_problem = "port 8100 is in use";
       },
       false},
      {"downloaded, not serving", [](auto& s) { s.models[0].serving = false; }, false},
      {"not on the device", [](auto& s) { s.models[0].installed = false; }, false},
      {"not a language model", [](auto& s) { s.models[0].settings.reset(); }, false},
      {"no model, a route to a cloud model",
       [](auto& s) {
         s.models.clear();
         s.serving_via = "gpt-5 (routed by policy)";
       },
       true},
      {"a failed model beside one that runs",
       [](auto& s) {
         auto failed = s.models[0];
         failed.alias = "f";
         failed.state = st::ModelState::Failed;
         s.models.insert(s.models.begin(), failed);
       },
       true},
  };
  for (const Case& c : cases) {
    st::StatusSnapshot s;
    s.models = {running_model()};
    c.arrange(s);
    EXPECT_EQ(st::apps_can_be_served(s), c.serves) << c.name;
  }
}

// A Claude app goes through the gateway: it is served only while both ports are the agent's, and
// a refusal names the port held.
TEST(AppServing, AClaudeAppNeedsTheGatewaysPortAsWell) {
  struct Case {
    const char* name;
    std::optional<std::string> serve_problem;
    std::optional<std::uint16_t> gateway_taken;
    std::optional<std::string> others, claude;  // why not, for the other apps and a Claude app
    bool cut_off = false;                       // the gateway can't reach the serving proxy
  };
  const std::string held_serve =
      "port 9100 is held by another program; stop that program and restart Tessaryn "
      "Vurn so that it serves there, or set TESSARYN_SERVE_PORT to a free port";
  const std::string held_at_start =
      "port 9100 was held by another program when Tessaryn Vurn started; stop that program if it still holds the "
      "port and restart Tessaryn Vurn so that it serves there, or set TESSARYN_SERVE_PORT to a free port";
  const Case cases[] = {
      {"both the agent's", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"the gateway's held", std::nullopt, 8120, std::nullopt,
       "port 8120 is held by another program; stop that program and connect again, or set "
       "TESSARYN_CLAUDE_GATEWAY_PORT to a free port and restart Tessaryn Vurn"},
      {"the serving port held", "port 9100 is in use", std::nullopt, held_serve, held_serve},
      {"the serving port held, tried again", "port 9100 is in use; trying again", 8120, held_serve, held_serve},
      // Given up at the start: the listener isn't tried again, so the words hold once the other
      // program has gone as well.
      {"the serving port held when the agent started",
       "port 9100 was held by another program when Tessaryn Vurn started; restart Tessaryn Vurn to serve there",
       8120, held_at_start, held_at_start},
      {"starting", "starting", std::nullopt, "Tessaryn Vurn's local API is starting; try again in a moment",
       "Tessaryn Vurn's local API is starting; try again in a moment"},
      {"the gateway cut off from the serving proxy", std::nullopt, std::nullopt, std::nullopt,
       "the Claude gateway can't reach Tessaryn Vurn's local API; restart Tessaryn Vurn", true},
      {"the gateway's port held and cut off", std::nullopt, 8120, std::nullopt,
       "port 8120 is held by another program; stop that program and connect again, or set "
       "TESSARYN_CLAUDE_GATEWAY_PORT to a free port and restart Tessaryn Vurn",
       true},
  };
  for (const Case& c : cases) {
    st::StatusSnapshot s;
    s.models = {running_model()};
    s.serve_port = 9100;
    s.serve_problem = c.serve_problem;
    s.claude_gateway_taken = c.gateway_taken;
    s.claude_gateway_cut_off = c.cut_off;
    EXPECT_EQ(st::why_apps_miss_the_agent(st::app_ports(s), false), c.others) << c.name;
    EXPECT_EQ(st::why_apps_miss_the_agent(st::app_ports(s), true), c.claude) << c.name;
    EXPECT_EQ(st::apps_can_be_served(s, false), !c.others) << c.name;
    EXPECT_EQ(st::apps_can_be_served(s, true), !c.claude) << c.name;
    // The pages are given the local API's reason whether or not a model serves.
    for (const bool model : {true, false}) {
      st::StatusSnapshot published = s;
      if (!model) published.models.clear();
      st::set_apps_serving(published);
      EXPECT_EQ(published.local_api_problem, c.others) << c.name << (model ? "" : ", no model");
      EXPECT_EQ(published.apps_port_problem, model ? c.others : std::nullopt) << c.name;
    }
  }
}

}  // namespace
