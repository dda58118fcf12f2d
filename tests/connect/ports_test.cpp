// The models whose port another program holds, as the upkeep asks about them: another account's
// listener holds a model's port whatever the model's state, any listener holds the port of a
// model the engine doesn't run, and a model's own server holds nothing.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/connect/ports.hpp"
#include "core/engines/llm/config.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/squatter.hpp"

namespace {

namespace cn = vurn_core::connect;
using vurn_test::Squatter;

TEST(ModelPorts, AnotherAccountsListenerHoldsAModelsPortWhateverItsState) {
  vurn_test::TempDir dir;
  const bool second_account = vurn_test::can_play_another_account();
  const std::uint16_t base = vurn_test::free_port_run(3);
  ASSERT_NE(base, 0);
  const std::uint16_t nobody = base, theirs = base + 1;
  vurn_test::PortHold ours;  // a listener of this account: the model's own server when it runs
  ASSERT_TRUE(ours.held());
  std::optional<Squatter> squatter;
  if (second_account) {
    squatter.emplace(theirs, dir.path() / "squatter.log");
    ASSERT_TRUE(squatter->listening());
  }
  struct Case {
    const char* name;
    std::uint16_t port;
    bool running;
    bool held;
  };
  const std::vector<Case> cases = {
      {"idle-free", nobody, false, false},     {"running-free", nobody, true, false},
      {"idle-ours", ours.port(), false, true}, {"running-ours", ours.port(), true, false},
      {"idle-theirs", theirs, false, true},    {"running-theirs", theirs, true, true},
  };
  std::string models = "{";
  std::vector<cn::ModelAsked> asked;
  std::set<std::string> want;
  for (const Case& c : cases) {
    if (c.port == theirs && !second_account) continue;
    models += std::string(models.size() > 1 ? "," : "") + "\"" + c.name +
              "\":{\"proxy\":\"http://127.0.0.1:" + std::to_string(c.port) + "/\"}";
    asked.push_back(cn::ModelAsked{c.name, c.running});
    if (c.held) want.insert(c.name);
  }
  models += "}";
  vurn_test::put(vurn_core::engines::llm::config::swap_config_path(dir.path()), "{\"models\":" + models + "}");
  // A name the configuration doesn't list is never named.
  asked.push_back(cn::ModelAsked{"unlisted", true});
  EXPECT_EQ(cn::models_with_bound_ports(dir.path(), asked), want);
  if (squatter) EXPECT_EQ(squatter->received(), "");
}

}  // namespace
