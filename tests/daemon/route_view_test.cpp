// The telemetry round's route view: the step marks the status shows, and the breaker status that
// reaches the serving proxy's health route, replaced only when it differs.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/connect/upkeep.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/state.hpp"
#include "core/daemon/status/publish.hpp"
#include "core/json/parse.hpp"
#include "core/routing/describe.hpp"
#include "core/routing/placement.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/context.hpp"
#include "core/serve/route_headers.hpp"
#include "core/serve/route_view.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/records.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/watch_peek.hpp"

namespace {

namespace vc = vurn_core;
namespace dm = vurn_core::daemon;
namespace rt = vurn_core::runtime;
using vc::status::StepState;

constexpr const char* kTwoPeers =
    R"({"policy_id":"p1","policy_source":"pinned","revision":"1",)"
    R"("default":{"kind":"peer","device_id":"d2","model":"m1","endpoint":"http://127.0.0.1:9"},)"
    R"("default_backups":[{"kind":"peer","device_id":"d3","model":"m2","endpoint":"http://127.0.0.1:10"}]})";

vc::policy::RoutingPolicyDocument two_peers() {
  auto doc = vc::json::parse(kTwoPeers);
  EXPECT_TRUE(doc);
  auto policy = vc::policy::deserialize_routing_policy(*doc, vc::policy::Mode::Value);
  EXPECT_TRUE(policy);
  return policy ? *policy : vc::policy::RoutingPolicyDocument{};
}

// An agent state with what the route view reads and the serving state's inputs: a routing policy
// whose default is a peer and whose backup is a second peer.
struct RouteViewState {
  // Before the runtime: what runs on it reads the clock until the runtime has stopped.
  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{1, 0}};
  vurn_test::TempDir dir;
  vurn_test::AgentRecords st;

  RouteViewState() {
    st.desired.routing_policy = two_peers();
    st.serving.serve = vc::serve::new_serve_context(runtime.executor(), clock, {});
    EXPECT_TRUE(vc::routing::apply_routing_policy(*st.serving.serve->placement.routing->lock(),
                                                  *st.desired.routing_policy));
    st.watches.breaker_status_tx = rt::watch<dm::BreakerStatusPtr>(std::make_shared<const vc::serve::BreakerStatus>()).first;
    st.watches.serving_offer_tx = rt::watch(std::vector<std::string>{}).first;
    st.models.speech_serving_tx = rt::watch<std::optional<std::pair<std::string, std::uint16_t>>>(std::nullopt).first;
    st.watches.peer_serving_tx = rt::watch(false).first;
  }

  // The first step's destination fails once at the breaker.
  void fail_first_step() {
    const auto keys = st.serving.serve->placement.route_keys->load();
    auto plan = vc::routing::current_plan(*st.serving.serve->placement.routing, clock.now());
    ASSERT_TRUE(plan);
    auto first = vc::routing::resolve_placement(*keys, plan->rule_id, 0, plan->entries[0]);
    ASSERT_TRUE(first);
    st.serving.serve->placement.breaker->record_failure(vc::routing::destination_key(*first), std::nullopt,
                                                        vc::serve::FailureClass::Outage, false, clock.now());
  }

  std::vector<std::optional<StepState>> status_marks() {
    dm::status::PublishContext pc{dir.path()};
    const auto snapshot = dm::status::build_status_snapshot(pc, st.status(), false);
    std::vector<std::optional<StepState>> out;
    if (snapshot.route) {
      for (const auto& step : snapshot.route->steps) out.push_back(step.now);
    }
    return out;
  }

  void refresh(rt::Instant now) {
    dm::refresh_route_view(st.serving, st.watches, st.desired, st.models, st.catalogue, st.device, now);
  }

  std::string healthz() {
    const auto serving = st.serving.serve->admission.serving_state.load();
    return vc::serve::healthz_body(true, std::nullopt, serving->in_use);
  }
};

TEST(TelemetryRouteView, BreakerChangeReachesTheStatusAndTheHealthRoute) {
  RouteViewState t;
  auto seen = t.st.watches.breaker_status_tx.subscribe();
  EXPECT_EQ(t.status_marks(), (std::vector<std::optional<StepState>>{std::nullopt, std::nullopt}))
      << "no marks before the first round";
  EXPECT_NE(t.healthz().find(R"("in_use":null)"), std::string::npos) << t.healthz();

  t.refresh(t.clock.now());
  EXPECT_EQ(t.status_marks(), (std::vector<std::optional<StepState>>{StepState::InUse, StepState::Ready}));
  EXPECT_NE(t.healthz().find(R"("destination":"peer","model":"m1")"), std::string::npos) << t.healthz();
  EXPECT_NE(t.healthz().find(R"("step":1)"), std::string::npos) << t.healthz();
  EXPECT_TRUE(vurn_test::has_unseen(seen));
  (void)seen.borrow_and_update();

  // Nothing changed: the breaker status watch keeps its version.
  t.refresh(t.clock.now());
  EXPECT_FALSE(vurn_test::has_unseen(seen));

  // The default peer fails: the backup serves, in the status and on the health route.
  t.fail_first_step();
  t.refresh(t.clock.now());
  EXPECT_EQ(t.status_marks(), (std::vector<std::optional<StepState>>{StepState::Failing, StepState::InUse}));
  EXPECT_NE(t.healthz().find(R"("model":"m2")"), std::string::npos) << t.healthz();
  EXPECT_NE(t.healthz().find(R"("step":2)"), std::string::npos) << t.healthz();
  EXPECT_TRUE(vurn_test::has_unseen(seen));
  ASSERT_TRUE(t.st.watches.breaker_status_tx.borrow()->in_use);
  EXPECT_EQ(t.st.watches.breaker_status_tx.borrow()->in_use->step, 2);

  // The policy goes: no route view, no route in use.
  t.st.serving.serve->placement.routing->lock()->remove_policy();
  t.refresh(t.clock.now());
  EXPECT_FALSE(t.st.serving.current_route);
  EXPECT_NE(t.healthz().find(R"("in_use":null)"), std::string::npos) << t.healthz();
}

// The agent's own telemetry round marks the route: the status shows the steps' state.
TEST(TelemetryRouteView, TheAgentsRoundMarksTheRouteInItsStatus) {
  vurn_test::AgentHarness h;
  vc::state::desired::DesiredState desired;
  desired.routing_policy = two_peers();
  ASSERT_TRUE(vc::state::desired::save_desired_state(desired, h.root()));
  h.start();
  ASSERT_TRUE(vurn_test::eventually([&] { return h.status().route.has_value(); }));
  ASSERT_TRUE(h.idle()) << "the first telemetry round is over";
  const auto route = h.status().route;
  ASSERT_TRUE(route);
  ASSERT_EQ(route->steps.size(), 2u);
  EXPECT_EQ(route->steps[0].now, StepState::InUse);
  EXPECT_EQ(route->steps[1].now, StepState::Ready);
  EXPECT_TRUE(h.stop());
}

// The apps are offered the route as the placement in force has it: the default destination of a
// cloud key that isn't configured cannot serve, so the backup peer does, and the agent's round
// labels the single "route" entry with it.
TEST(TelemetryRouteView, TheAgentsRoundOffersTheAppsThePlacementInForce) {
  vurn_test::AgentHarness h;
  std::mutex mu;
  std::vector<std::vector<vc::connect::OfferedModel>> offered;
  h.deps.app_upkeep.update_connected_apps_to_serving =
      [&](const vc::connect::JobContext&, const std::filesystem::path&,
          std::vector<vc::connect::OfferedModel> list, bool, vc::connect::StopFlag) {
        std::lock_guard lk(mu);
        offered.push_back(std::move(list));
        return vc::connect::ServingUpdate{};
      };
  vc::state::desired::DesiredState desired;
  auto doc = vc::json::parse(
      R"({"policy_id":"p1","policy_source":"pinned","revision":"1",)"
      R"("default":{"kind":"key","key_id":"k1","provider":"openai","model":"gpt-x"},)"
      R"("default_backups":[{"kind":"peer","device_id":"d3","model":"m2","endpoint":"http://127.0.0.1:10"}]})");
  ASSERT_TRUE(doc);
  auto policy = vc::policy::deserialize_routing_policy(*doc, vc::policy::Mode::Value);
  ASSERT_TRUE(policy);
  desired.routing_policy = *policy;
  ASSERT_TRUE(vc::state::desired::save_desired_state(desired, h.root()));
  h.start();
  ASSERT_TRUE(vurn_test::eventually([&] {
    std::lock_guard lk(mu);
    return !offered.empty();
  }));
  std::lock_guard lk(mu);
  ASSERT_EQ(offered[0].size(), 1u);
  EXPECT_EQ(offered[0][0].name, "route");
  EXPECT_EQ(vc::connect::route_label(offered[0][0]), "m2 on a peer via Tessaryn");
}

// The round's two lists: the apps' records follow the placement in force, the app names keep the
// label of the route the policy names, each on its own watch.
TEST(TelemetryRouteView, TheAppRecordsFollowThePlacementAndTheNamesTheRoute) {
  RouteViewState t;
  t.st.desired.pipelines.push_back({vurn_test::language_model("p1", "m.gguf", "chat"), true, true});
  t.st.apps.apps_tx = rt::watch<dm::AppRecordsPtr>(nullptr).first;
  t.st.apps.app_names_tx = rt::watch<dm::AppNamesPtr>(nullptr).first;
  auto offer = [&] {
    t.refresh(t.clock.now());
    (void)dm::refresh_offered_models(
        t.st.apps, t.st.desired, t.st.device, t.st.models, t.st.catalogue,
        t.st.serving.current_route ? t.st.serving.current_route->in_use : std::nullopt);
    std::vector<std::string> records, names;
    for (const auto& m : *t.st.apps.apps_tx.borrow())
      records.push_back(m.name + ": " + vc::connect::route_label(m));
    for (const auto& n : *t.st.apps.app_names_tx.borrow()) names.push_back(n.name + ": " + n.label);
    return std::pair{records, names};
  };
  using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
  EXPECT_EQ(offer(), (Lists{{"route: m1 on a peer via Tessaryn"}, {"chat: m1 on a peer via Tessaryn"}}));
  t.fail_first_step();
  EXPECT_EQ(offer(), (Lists{{"route: m2 on a peer via Tessaryn"}, {"chat: m1 on a peer via Tessaryn"}}));
}

}  // namespace
