// The registry the agent runs with holds the apps' own integrations, in the registry's order, and
// finds each app by its program on the user's PATH.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/connect/user_apps.hpp"
#include "tests/connect/apps_test.hpp"

namespace {

using namespace apps_test;

TEST(AppsRegistry, HoldsOpenCodeClaudeAndCodexFoundOnlyWhenTheirProgramsAreThere) {
  Fixture f;
  {
    const auto none = cn::apps_registry(f.setup(), f.inspector, f.clock, f.state);
    std::vector<std::string> ids;
    for (const auto& app : none.all()) {
      ids.push_back(app->id());
      EXPECT_FALSE(app->is_installed()) << app->id();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"opencode", "claude", "codex"}));
  }
  f.apps.claude_answers("[]");
  f.apps.codex_answers("{\"models\":[]}", true);
  f.apps.opencode_answers("opencode v1.4.2");
  const auto registry = cn::apps_registry(f.setup(), f.inspector, f.clock, f.state);
  for (const auto& app : registry.all()) EXPECT_TRUE(app->is_installed()) << app->id();
}

}  // namespace
