// The engines' events on the models' own state and an outbox, without the agent: the restart on
// free ports at most once in 30 s, and the load states that follow each event.

#include "core/daemon/engine_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "tests/support/pipelines.hpp"

namespace {

namespace lc = vurn_core::lifecycle;
namespace rt = vurn_core::runtime;
using vurn_core::engines::EngineEvent;
using vurn_core::engines::EngineModelState;
using vurn_core::daemon::handle_engine_event;
using namespace std::chrono_literals;

// Keeps the models' state across events within one test, so a later event meets what an earlier
// one left behind, such as the time of the last restart.
struct Engines : ::testing::Test {
  lc::Models models;
  vurn_core::state::desired::DesiredState desired;
  rt::Instant start{};

  Engines() {
    desired.pipelines.push_back({vurn_test::language_model("p1", "m.gguf", "chat"), true, false});
    // The llm engine is already running with chat, the model that the tests' events name.
    models.engine_statuses = {vurn_core::engines::EngineHealth{.kind = "llm", .running = true, .models = {"chat"}}};
  }
  // Each call fills a fresh outbox, so a check sees what this one event caused, while changes to
  // models carry over to the next call.
  lc::Outbox on(EngineEvent event, rt::Instant now, bool connected = true) {
    lc::Outbox out;
    handle_engine_event(models, desired, connected, now, rt::WallTime{}, out, std::move(event));
    return out;
  }
  // Other requests in the outbox are skipped, so a count of 0 does not mean that nothing was
  // requested.
  static std::size_t restarts(const lc::Outbox& out) {
    std::size_t n = 0;
    for (const auto& r : out.requests) {
      const auto* restart = std::get_if<lc::ReconcileRequest::RestartEngine>(&r.value);
      n += restart && restart->engine == "llm" ? 1 : 0;
    }
    return n;
  }
};

TEST_F(Engines, APortHeldByAnotherProgramRestartsTheModelEngineAtMostOnceIn30Seconds) {
  struct Step {
    const char* what;
    rt::Duration at;
    const char* error;
    std::size_t restarts;
  };
  // The steps share one state, so their order matters. The refusal at 29 s must not move the mark
  // left at 0 s, or the step at 30 s would come only 1 s after it. The out of memory step lies at
  // 34 s, past the limit, so only its cause can hold the restart back.
  const Step steps[] = {
      {"held port", 0s, "bind: address already in use", 1},
      {"again 29 s later", 29s, "couldn't bind HTTP server socket", 0},
      {"another cause", 34s, "out of memory", 0},
      {"held port 30 s after the restart", 30s, "Address already in use (port 8001)", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto out = on(EngineEvent{EngineEvent::ModelFailed{"chat", s.error}}, start + s.at);
    EXPECT_EQ(restarts(out), s.restarts);
    EXPECT_TRUE(out.status);
  }
  // Neither the refused step nor the one at 34 s may set the mark.
  EXPECT_EQ(models.last_free_port_restart, start + 30s);
}

TEST_F(Engines, LoadStatesFollowTheEventAndGoOutOnlyWithASession) {
  const auto loading = on(EngineEvent{EngineEvent::ModelStates{{{"chat", EngineModelState::Starting}}}}, start);
  // Stops the test here if the outbox is empty, before messages[0] is read.
  ASSERT_EQ(loading.messages.size(), 1u);
  const auto* status = std::get_if<lc::Outbox::ModelStatus>(&loading.messages[0]);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->model_id, "chat");
  EXPECT_EQ(status->status.load_state, "loading");
  EXPECT_TRUE(loading.requests.empty());

  const auto offline = on(EngineEvent{EngineEvent::ModelStates{{{"chat", EngineModelState::Ready}}}}, start, false);
  EXPECT_TRUE(offline.messages.empty()) << "no session, no model status";
  EXPECT_TRUE(offline.status) << "the status snapshot is built again all the same";
}

}  // namespace
