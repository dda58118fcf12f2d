// "Can an app be served now" over a snapshot: a language model the engine runs and that did not
// fail to load, or a route off the device; nothing else counts.

#include <gtest/gtest.h>

#include <functional>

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
      {"not run by the engine", [](auto& s) { s.models[0].context.reset(); }, false},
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

}  // namespace
