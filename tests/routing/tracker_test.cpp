// The per-request tracker's accounting, the end-marker scan, the request analytics buffer and
// the three request events.

#include <gtest/gtest.h>

#include <thread>

#include "core/json/json.hpp"
#include "core/routing/tracker.hpp"

namespace {

using namespace vurn_core::routing;
namespace analytics = vurn_core::telemetry::analytics;
using analytics::Event;
using analytics::RequestOutcome;
using vurn_core::runtime::ManualClock;
using namespace std::chrono_literals;

// An event as "name {properties}".
std::string text(const Event& e) { return e.event + " " + vurn_core::json::write_compact(e.properties); }

std::vector<std::string> texts(std::deque<Event> events, const std::string& request_id) {
  std::vector<std::string> out;
  for (auto& e : events) {
    std::string t = text(e);
    const auto at = t.find(request_id);
    if (at != std::string::npos) t.replace(at, request_id.size(), "ID");
    out.push_back(t);
  }
  return out;
}

const RequestOutcome kSucceeded{RequestOutcome::Kind::Succeeded, {}};
RequestOutcome failed(std::string_view c) { return {RequestOutcome::Kind::Failed, c}; }

struct Tracking : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<AnalyticsBuffer> buffer = std::make_shared<AnalyticsBuffer>();
  Tracking() { buffer->set(true, 3); }
  std::shared_ptr<RequestTracker> track(std::optional<std::uint64_t> version = 9) {
    return new_request_tracker(buffer, version, std::nullopt, clock);
  }
};

TEST_F(Tracking, Accounting) {
  using Step = std::function<void(RequestTracker&, ManualClock&)>;
  auto select = [](const char* type, std::optional<std::string_view> provider, std::optional<std::uint8_t> pos) {
    return Step([=](RequestTracker& t, ManualClock&) { t.note_destination_event(type, provider, pos); });
  };
  auto failure = [](const char* c) { return Step([=](RequestTracker& t, ManualClock&) { t.note_destination_failure(c); }); };
  auto skip = Step([](RequestTracker& t, ManualClock&) { t.note_destination_skipped(); });
  auto finish = [](RequestOutcome o) { return Step([=](RequestTracker& t, ManualClock&) { t.finish(o); }); };
  auto wait = Step([](RequestTracker&, ManualClock& c) { c.advance(1500ms); });
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;
  };
  const std::string tail = R"("request_id":"ID","config_version":9})";
  const Case cases[] = {
      {"first destination answers",
       {select("local", std::nullopt, 0), wait, finish(kSucceeded)},
       {R"(routing_destination_selected {"attempt_index":1,"destination_type":"local","destination_position":0,"trigger":"none",)" + tail,
        R"(inference_request_finished {"outcome":"succeeded","request_purpose":"user_inference","request_surface":"other","duration_ms":1500,"attempt_count":1,"destination_type":"local","final_destination_position":0,"used_backup":false,)" + tail}},
      {"a failure, then the next answers",
       {select("cloud", "openai", 0), failure("connectivity_failure"), select("cloud", "mistral", 1), finish(kSucceeded)},
       {R"(routing_destination_selected {"attempt_index":1,"destination_type":"cloud","provider":"openai","destination_position":0,"trigger":"none",)" + tail,
        R"(routing_destination_failed {"attempt_index":1,"failure_category":"connectivity_failure","will_try_next":true,"destination_type":"cloud","provider":"openai","destination_position":0,)" + tail,
        R"(routing_destination_selected {"attempt_index":2,"destination_type":"cloud","destination_position":1,"trigger":"connectivity_failure",)" + tail,
        R"(inference_request_finished {"outcome":"succeeded","request_purpose":"user_inference","request_surface":"other","duration_ms":0,"attempt_count":2,"destination_type":"cloud","final_destination_position":1,"used_backup":true,)" + tail}},
      {"skipped first; later skips are not reported",
       {skip, select("peer", std::nullopt, 1), skip, select("local", std::nullopt, std::nullopt), finish(failed("peer_offline"))},
       {R"(routing_destination_selected {"attempt_index":1,"destination_type":"peer","destination_position":1,"trigger":"destination_skipped",)" + tail,
        R"(routing_destination_selected {"attempt_index":2,"destination_type":"local","trigger":"none",)" + tail,
        R"(inference_request_finished {"outcome":"failed","request_purpose":"user_inference","request_surface":"other","duration_ms":0,"attempt_count":2,"failure_category":"peer_offline","destination_type":"local",)" + tail}},
      {"a first position above 0 counts as skipped; none without a position",
       {select("local", std::nullopt, 2), finish(kSucceeded)},
       {R"(routing_destination_selected {"attempt_index":1,"destination_type":"local","destination_position":2,"trigger":"destination_skipped",)" + tail,
        R"(inference_request_finished {"outcome":"succeeded","request_purpose":"user_inference","request_surface":"other","duration_ms":0,"attempt_count":1,"destination_type":"local","final_destination_position":2,"used_backup":true,)" + tail}},
      {"all fail: the last failure is reported at finish",
       {select("cloud", "deepseek", 0), failure("rate_limited"), select("cloud", "kimi", 1), failure("something odd"),
        finish(failed("something odd"))},
       {R"(routing_destination_selected {"attempt_index":1,"destination_type":"cloud","provider":"deepseek","destination_position":0,"trigger":"none",)" + tail,
        R"(routing_destination_failed {"attempt_index":1,"failure_category":"rate_limited","will_try_next":true,"destination_type":"cloud","provider":"deepseek","destination_position":0,)" + tail,
        R"(routing_destination_selected {"attempt_index":2,"destination_type":"cloud","provider":"kimi","destination_position":1,"trigger":"rate_limited",)" + tail,
        R"(routing_destination_failed {"attempt_index":2,"failure_category":"unknown_sanitised","will_try_next":false,"destination_type":"cloud","provider":"kimi","destination_position":1,)" + tail,
        R"(inference_request_finished {"outcome":"failed","request_purpose":"user_inference","request_surface":"other","duration_ms":0,"attempt_count":2,"failure_category":"unknown_sanitised","destination_type":"cloud","provider":"kimi","final_destination_position":1,"used_backup":true,)" + tail}},
      {"nothing tried",
       {failure("connectivity_failure"), finish(failed("no_eligible_destination")), finish(kSucceeded)},
       {R"(inference_request_finished {"outcome":"failed","request_purpose":"user_inference","request_surface":"other","duration_ms":0,"attempt_count":0,"failure_category":"no_eligible_destination",)" + tail}},
      {"the engine cannot run",
       {skip, finish(failed("vurn_unavailable"))},
       {R"(inference_request_finished {"outcome":"failed","request_purpose":"user_inference","request_surface":"other","duration_ms":0,"attempt_count":0,"failure_category":"vurn_unavailable",)" + tail}},
      {"the failed event passes no request-level category",
       {select("local", std::nullopt, 0), failure("vurn_unavailable"), finish(failed("vurn_unavailable"))},
       {R"(routing_destination_selected {"attempt_index":1,"destination_type":"local","destination_position":0,"trigger":"none",)" + tail,
        R"(routing_destination_failed {"attempt_index":1,"failure_category":"unknown_sanitised","will_try_next":false,"destination_type":"local","destination_position":0,)" + tail,
        R"(inference_request_finished {"outcome":"failed","request_purpose":"user_inference","request_surface":"other","duration_ms":0,"attempt_count":1,"failure_category":"vurn_unavailable","destination_type":"local","final_destination_position":0,"used_backup":false,)" + tail}},
      {"released unfinished: cancelled", {select("local", std::nullopt, 0)},
       {R"(routing_destination_selected {"attempt_index":1,"destination_type":"local","destination_position":0,"trigger":"none",)" + tail,
        R"(inference_request_finished {"outcome":"cancelled","request_purpose":"user_inference","request_surface":"other","duration_ms":0,"attempt_count":1,"destination_type":"local","final_destination_position":0,"used_backup":false,)" + tail}},
  };
  for (const auto& c : cases) {
    std::string id;
    {
      auto t = track();
      id = t->facts().request_id;
      for (const auto& step : c.steps) step(*t, clock);
    }
    auto events = buffer->take();
    for (const auto& e : events) EXPECT_EQ(e.consent_generation, 3u) << c.name;
    EXPECT_EQ(texts(std::move(events), id), c.events) << c.name;
  }
}

TEST_F(Tracking, WithoutATrackerOrWithoutConsentNothingHappens) {
  note_destination_event(nullptr, "local", std::nullopt, 0);
  note_destination_failure(nullptr, "x");
  note_destination_skipped(nullptr);
  finish_tracked_request(nullptr, kSucceeded);
  {
    auto t = track(std::nullopt);
    buffer->set(false, 3);
    t->note_destination_event("local", std::nullopt, 0);
  }
  EXPECT_TRUE(buffer->take().empty());
}

TEST_F(Tracking, RequestSurface) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"https://my.workspace.brennix.com", "workspace"},
      {"HTTPS://MY.WORKSPACE.BRENNIX.COM", "workspace"},
      {"https://my.workspace.brennix.com/", "other"},
      {"https://my.workspace.brennix.org", "other"},
      {std::nullopt, "other"},
      {"https://my.workspace.brennix.co\x01", "other"},
  };
  for (const auto& [origin, surface] : cases) {
    auto t = new_request_tracker(buffer, std::nullopt, origin, clock);
    EXPECT_EQ(t->facts().request_surface, surface) << (origin ? *origin : "none");
  }
  auto t = track();
  EXPECT_EQ(t->facts().request_id.size(), 36u);
  EXPECT_NE(t->facts().request_id, track()->facts().request_id);
}

TEST(EndMarker, ScanKeepsAWindowAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool seen;
  };
  const std::string filler(100, 'x');
  const Case cases[] = {
      {"whole marker", {"data: [DONE]\n\n"}, true},
      {"split after three bytes", {filler + "data: [DO", "NE]\n\n"}, true},
      {"split over three chunks", {"mess", "age_st", "op"}, true},
      {"responses marker split late", {filler + "event: response.complet", "ed\n"}, true},
      {"one byte at a time", {"[", "D", "O", "N", "E", "]"}, true},
      {"no marker", {filler, "data: {}\n\n", "[DON"}, false},
      {"marker broken by a long chunk", {"[DO", filler, "NE]"}, false},
  };
  for (const auto& c : cases) {
    std::string window;
    bool seen = false;
    for (const auto& chunk : c.chunks) {
      scan_end_marker(window, seen, chunk);
      EXPECT_LE(window.size(), 32u) << c.name;
    }
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

TEST_F(Tracking, RepliesFinishTheTracker) {
  struct Case {
    const char* name;
    bool streaming;
    std::vector<std::string> chunks;
    enum { End, Error, Drop } how;
    const char* outcome;
  };
  const Case cases[] = {
      {"stream ends after its marker",
       true,
       {"data: {}\n\n", "data: [DONE]\n\n"},
       Case::End,
       R"("outcome":"succeeded")"},
      {"stream cut before its marker",
       true,
       {"data: {}\n\n"},
       Case::End,
       R"("outcome":"failed","request_purpose":"user_inference","request_surface":"other","duration_ms":0,"attempt_count":1,"failure_category":"response_interrupted")"},
      {"stream error", true, {"data: [DONE]"}, Case::Error, R"("failure_category":"response_interrupted")"},
      {"plain reply ends", false, {"{}"}, Case::End, R"("outcome":"succeeded")"},
      {"client gone before the marker", true, {"data: {}"}, Case::Drop, R"("outcome":"cancelled")"},
      {"client gone right after the marker", true, {"data: [DONE]\n\n"}, Case::Drop, R"("outcome":"succeeded")"},
  };
  for (const auto& c : cases) {
    {
      auto t = track();
      t->note_destination_event("local", std::nullopt, 0);
      TrackedReply reply(std::move(t), c.streaming);
      for (const auto& chunk : c.chunks) reply.chunk(chunk);
      if (c.how == Case::End) reply.end();
      if (c.how == Case::Error) reply.stream_error();
    }
    auto events = buffer->take();
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[1].event, "inference_request_finished");
    EXPECT_NE(text(events[1]).find(c.outcome), std::string::npos) << c.name << ": " << text(events[1]);
  }
}

TEST(AnalyticsBuffer, ConsentGenerationsAndTheCap) {
  ManualClock clock;
  auto event = [&](std::string name) {
    return analytics::emit_analytics_event(name, clock.wall_now(), vurn_core::json::Value::object());
  };
  AnalyticsBuffer b;
  EXPECT_FALSE(b.push(event("off"))) << "disabled at creation";
  EXPECT_TRUE(b.take().empty());
  b.set(true, 1);
  b.push(event("a"));
  b.set(true, 2);
  b.push(event("b"));
  b.set(true, 2);
  auto kept = b.take();
  ASSERT_EQ(kept.size(), 1u) << "a new generation drops the old one's events";
  EXPECT_EQ(kept[0].event, "b");
  EXPECT_EQ(kept[0].consent_generation, 2u);
  EXPECT_TRUE(b.take().empty()) << "a take right after a take";

  for (int i = 0; i < 5001; ++i) b.push(event(std::to_string(i)));
  auto all = b.take();
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().event, "1");
  EXPECT_EQ(all.back().event, "5000");
  b.push(event("c"));
  b.clear();
  EXPECT_TRUE(b.enabled()) << "clearing keeps the consent state";
  EXPECT_TRUE(b.take().empty());
  b.push(event("d"));
  b.set(false, 2);
  EXPECT_FALSE(b.enabled());
  EXPECT_TRUE(b.take().empty());
}

// Trackers on many threads push while the analytics side takes and changes consent: each
// tracker's lock comes first, the buffer's second, so this ends and loses nothing it kept.
TEST(AnalyticsBuffer, ConcurrentTrackersAndTakes) {
  auto buffer = std::make_shared<AnalyticsBuffer>();
  buffer->set(true, 1);
  std::atomic<bool> done{false};
  std::size_t taken = 0;
  vurn_core::runtime::ManualClock clock;
  std::thread taker([&] {
    while (!done.load()) {
      taken += buffer->take().size();
      buffer->set(true, 1);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto t = new_request_tracker(buffer, std::nullopt, std::nullopt, clock);
        t->note_destination_event("local", std::nullopt, 0);
        t->finish(kSucceeded);
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  taker.join();
  taken += buffer->take().size();
  EXPECT_EQ(taken, 4u * 500 * 2);
}

}  // namespace
