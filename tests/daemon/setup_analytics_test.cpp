// The setup page's events in the running agent: the setup attempt is kept on disk while it runs,
// and its analytics events are queued only with the workspace's consent.

#include "agent_harness.hpp"
#include "vurn_core/root.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
using R = dm::AgentRequest;

TEST(SetupAnalytics, EventsFollowTheAttemptAndTheConsent) {
  struct Case {
    const char* name;
    bool consent;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {"consent given", true, {"vurn_setup_opened", "device_setup_path_selected", "device_setup_deferred"}},
      {"no consent", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h;
    h.write_session(h.session());
    vc::state::desired::DesiredState desired;
    desired.analytics_enabled = c.consent;
    desired.analytics_generation = 1;
    ASSERT_TRUE(vc::state::desired::save_desired_state(desired, h.root()));
    h.zenoh.fail_opens("router refused");  // no router: queued events stay in the queue
    h.start();
    const auto attempt = vc::setup_attempt_path(h.root());
    const auto queue = vc::analytics_file_path(h.root());
    auto count = [&](const std::string& name) {
      const auto text = fs::exists(queue) ? slurp(queue) : std::string();
      std::size_t n = 0;
      for (auto at = text.find('"' + name + '"'); at != std::string::npos; at = text.find('"' + name + '"', at + 1)) ++n;
      return n;
    };

    h.send(R{R::SetupOpened{}});
    ASSERT_TRUE(soon([&] { return fs::exists(attempt); })) << "the attempt is kept whether or not it is recorded";
    h.send(R{R::SetupPathSelected{"somewhere"}});  // not a setup path: ignored
    h.send(R{R::SetupPathSelected{"cloud"}});
    h.send(R{R::SetupPathSelected{"cloud"}});  // unchanged: no second event
    ASSERT_TRUE(soon([&] { return slurp(attempt).find("\"cloud\"") != std::string::npos; }));
    h.send(R{R::SetupLeft{true}});
    ASSERT_TRUE(soon([&] { return !fs::exists(attempt); }));
    for (const char* name : {"vurn_setup_opened", "device_setup_path_selected", "device_setup_deferred"}) {
      const bool wanted = std::find(c.queued.begin(), c.queued.end(), name) != c.queued.end();
      EXPECT_EQ(count(name), wanted ? 1u : 0u) << name;
    }
    EXPECT_TRUE(h.stop());
  }
}

}  // namespace
