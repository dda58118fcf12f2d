/*
 * Checks the adapters that hand one part's state to another: the engines' key, contexts and
 * endpoint to the serving proxy, the request signals to the metrics, and the circuit breaker to
 * the connectivity watch. Each test builds the real source object on a manual clock, changes it,
 * and reads the result through the adapter. The engine facts and the breaker view are made once
 * and must show later changes, while a metrics state is built anew from each record. Time moves
 * only when a test advances the clock or passes an instant itself.
 */
#include "core/daemon/serving_parts.hpp"

#include <gtest/gtest.h>

#include "core/engines/context.hpp"
#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/route_view.hpp"

namespace {

namespace m = vurn_core::reporting::metrics;
namespace rt = vurn_core::runtime;
using namespace std::chrono_literals;

// The facts are taken while the random source fails and are kept for the whole test, so the key,
// the context size and the note all have to be read at the time of the call.
TEST(EngineFacts, TheProxySendsNoKeyWhileNoneCanBeMade) {
  namespace eng = vurn_core::engines;
  vurn_core::runtime::ManualClock clock;
  // Shared with the key source, so that the test can switch it from failing to working after the
  // engine context has taken the source over.
  auto fails = std::make_shared<bool>(true);
  eng::EngineContextOptions options;
  // The buffer is filled even when the source reports failure, so the missing key shows that the
  // returned flag decides, not the bytes.
  options.key_source = [fails](std::span<unsigned char> out) {
    for (auto& b : out) b = 0x5a;
    return !*fails;
  };
  auto engines = std::make_shared<eng::EngineContext>(clock, std::move(options));
  const vurn_core::serve::EngineFacts facts = vurn_core::daemon::engine_facts_of(engines, 8150);
  ASSERT_TRUE(facts.key);
  EXPECT_EQ(facts.key(), std::nullopt) << "a failed random source gives no key";
  *fails = false;
  // The earlier failure is not remembered: the same facts give a key as soon as the source works.
  auto key = facts.key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key, engines->engine_key().value()) << "the engines' own key";

  // The context sizes and the endpoint are the engines' too.
  engines->publish_model_contexts({{"chat", 8192}});
  // Published after the facts were made, and still seen through them.
  EXPECT_EQ(facts.served_model_context("chat"), std::optional<std::uint32_t>(8192));
  engines->backend().set_backend_port_note("taken");
  EXPECT_EQ(facts.endpoint.borrow().note, "taken");
}

// The run starts from the serving side's request-signal record: nothing known, every instant at
// the start; a record with values keeps them, and only the three endpoint words are endpoints.
TEST(MetricsState, BuiltFromTheRequestSignalRecord) {
  // One hour past the zero instant, so that an instant left at its default would differ from the
  // clock's and fail the checks below.
  rt::ManualClock clock{rt::Instant{} + 1h, rt::WallTime{}};
  const m::MetricsState fresh =
      vurn_core::daemon::metrics_state_from(vurn_core::serve::new_request_signals(clock));
  EXPECT_EQ(fresh.last_request_at, clock.now());
  EXPECT_EQ(fresh.tokens_per_second_at, clock.now());
  const m::MetricsReading nothing = m::read_metrics(fresh, clock.now());
  EXPECT_EQ(nothing.tokens_per_second, 0.0F);
  // With no request measured, the time to first token reads as -1 rather than 0, which would look
  // like a measured value.
  EXPECT_EQ(nothing.ttft_ms, -1.0);
  EXPECT_FALSE(nothing.serving_model);

  // The fourth word is the odd case: it loses only its endpoint, while speed, model and pipeline
  // are kept as for the others.
  for (const char* endpoint : {"local", "peer", "cloud", "elsewhere"}) {
    vurn_core::serve::RequestSignals s = vurn_core::serve::new_request_signals(clock);
    s.time_to_first_token_ms = 250;
    s.model = "m";
    s.pipeline = "p1";
    s.endpoint = endpoint;
    s.tokens_per_second = 50;
    const m::MetricsState state = vurn_core::daemon::metrics_state_from(s);
    // Read 10 s after the record's instants: the speed still reads as the full 50.
    const m::MetricsReading r = m::read_metrics(state, clock.now() + 10s);
    EXPECT_EQ(r.tokens_per_second, 50.0F) << endpoint;
    EXPECT_EQ(r.ttft_ms, 250.0) << endpoint;
    EXPECT_EQ(r.serving_model, "m") << endpoint;
    EXPECT_EQ(r.serving_pipeline_id, "p1") << endpoint;
    if (std::string_view(endpoint) == "elsewhere") {
      EXPECT_FALSE(state.serving_endpoint);
    } else {
      EXPECT_EQ(state.serving_endpoint, std::string_view(endpoint));
    }
  }
}

TEST(ConnectivityWatch, ServingProxyBreakerAsTheWatchSeesIt) {
  namespace sv = vurn_core::serve;
  rt::ManualClock clock;
  auto breaker = std::make_shared<sv::CircuitBreaker>(clock);
  using vurn_core::policy::Destination;
  const sv::BreakerStep step{Destination{Destination::Key{"k1", "openai", "gpt"}}, std::string("r1")};
  // Marked offline by the true argument, but given no step; it shows up among the marked
  // destinations and not among the failing ones.
  breaker->record_failure("cloud:openai:m", std::nullopt, sv::FailureClass::Outage, true, clock.now());
  breaker->record_failure("cloud:openai:gpt", step, sv::FailureClass::Outage, false, clock.now());
  // The second failure of the same destination comes 181 s after its first, and the destination is
  // then listed as failing with a start time.
  clock.advance(181s);
  breaker->record_failure("cloud:openai:gpt", step, sv::FailureClass::Outage, false, clock.now());
  auto view = vurn_core::daemon::breaker_view(breaker);
  EXPECT_EQ(view->marked(), std::vector<std::string>{"cloud:openai:m"});
  const auto failing = view->failing(clock.now());
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].failure_class, "outage");
  EXPECT_EQ(failing[0].rule_id, "r1");
  EXPECT_TRUE(failing[0].since.has_value());
  // The destination comes from the step, not from the breaker's text key: k1 appears only in the
  // step.
  EXPECT_EQ(vurn_core::json::write_compact(failing[0].destination),
            R"({"kind":"key","key_id":"k1","provider":"openai","model":"gpt"})");
  EXPECT_FALSE(view->remove_marked("cloud:openai:gpt"));  // not marked offline
  // The result tells whether a mark was taken away, and the same view then shows the breaker
  // without it.
  EXPECT_TRUE(view->remove_marked("cloud:openai:m"));
  EXPECT_TRUE(view->marked().empty());
}

// However many destinations fail, the metrics message lists eight: those failing longest, the
// device's own record (never listed) taking no place among them.
TEST(ConnectivityWatch, TheViewListsAtMostEightFailingDestinationsFailingLongestFirst) {
  namespace sv = vurn_core::serve;
  rt::ManualClock clock;
  auto breaker = std::make_shared<sv::CircuitBreaker>(clock);
  using vurn_core::policy::Destination;
  const auto t0 = clock.now();
  const sv::BreakerStep device{Destination{Destination::Device{}}, std::nullopt};
  // The device starts failing at t0, level with m0. If it were counted before being left out, only
  // seven others would remain in the list.
  breaker->record_failure("local", device, sv::FailureClass::Outage, false, t0);
  breaker->record_failure("local", device, sv::FailureClass::Outage, false, t0 + 200s);
  // First failures are one second apart, m0 at t0 up to m9 at t0 + 9 s, while the second ones
  // share an instant and so cannot set the order. The eight failing longest are m0 to m7; m8 and
  // m9 fall off.
  for (int i = 0; i < 10; ++i) {
    const std::string model = "m" + std::to_string(i);
    const sv::BreakerStep step{Destination{Destination::Key{"k", "openai", model}}, std::nullopt};
    breaker->record_failure("cloud:openai:" + model, step, sv::FailureClass::Outage, false, t0 + i * 1s);
    breaker->record_failure("cloud:openai:" + model, step, sv::FailureClass::Outage, false, t0 + 200s);
  }
  // The failures carried their own instants, so the clock is brought up to the last of them before
  // the view is read.
  clock.advance(200s);
  const auto failing = vurn_core::daemon::breaker_view(breaker)->failing(clock.now());
  ASSERT_EQ(failing.size(), 8u);
  // Checks the order as well as the choice: place 0 must hold m0 and place 7 must hold m7.
  for (std::size_t i = 0; i < failing.size(); ++i) {
    EXPECT_EQ(vurn_core::json::write_compact(*failing[i].destination.find("model")),
              "\"m" + std::to_string(i) + "\"");
  }
}

}  // namespace
