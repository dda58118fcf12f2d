/*
 * Drives the analytics queue through free functions on a plain state struct, passing every time
 * in, so no test waits for a clock. Wall time decides how old a queued event is; steady time
 * decides how long a sent one counts as in flight. An event waits in the queue, stays there while
 * its batch is out, moves to the in-flight list once the put is taken, and comes back to the front
 * when the connection is lost soon after. The file tests save and load the same state in a
 * temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/telemetry/analytics.hpp"

namespace {

namespace ta = vurn_core::telemetry::analytics;
namespace vlog = vurn_core::log;
using namespace std::chrono_literals;
using WallTime = std::chrono::system_clock::time_point;
using Instant = std::chrono::steady_clock::time_point;

// 2027-01-15T08:00:00Z, the time the expected file text below spells out.
const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

// The id is derived from the name, so a name is enough to tell events apart in the checks.
ta::Event event_at(std::string name, WallTime at, std::uint64_t generation = 1) {
  ta::Event e;
  e.event = std::move(name);
  e.event_id = "id-" + e.event;
  e.occurred_at = ta::rfc3339_utc(at);
  e.release = "2.5.3";
  e.consent_generation = generation;
  return e;
}

std::vector<std::string> names(const std::deque<ta::Event>& q) {
  std::vector<std::string> out;
  for (const auto& e : q) out.push_back(e.event);
  return out;
}

// Events are named e0, e1 and so on in queue order and share one time, so the age rule keeps or
// drops them together.
ta::Analytics queued(int n, WallTime at = kNow) {
  ta::Analytics a;
  for (int i = 0; i < n; ++i) a.queue.push_back(event_at("e" + std::to_string(i), at));
  return a;
}

}  // namespace

TEST(AnalyticsFile, SavedCompactOwnerOnlyAndReadBack) {
  vurn_test::TempDir dir;
  ta::Analytics a;
  a.device = "d1";
  a.queue.push_back(event_at("x", kNow));
  a.queue.back().properties.push_member("k", vurn_core::json::Value("v"));
  a.applied_version = 7;
  a.ready_attempt = "att";
  // Put in flight only to show that the saved text leaves it out.
  a.in_flight.push_back({Instant{}, event_at("sent", kNow)});
  ASSERT_TRUE(ta::save_analytics_state(a, dir.path()).has_value());

  const auto file = vurn_core::analytics_file_path(dir.path());
  // The whole text is compared, so key order, spacing and the omission of the in-flight event are
  // all part of what is checked.
  EXPECT_EQ(vurn_test::slurp(file),
            R"({"device":"d1","queue":[{"event":"x","event_id":"id-x","occurred_at":"2027-01-15T08:00:00Z",)"
            R"("schema_version":1,"release":"2.5.3","consent_generation":1,"properties":{"k":"v"}}],)"
            R"("applied_version":7,"ready_attempt":"att"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ta::Analytics back = ta::load_analytics_state(dir.path(), kNow);
  EXPECT_EQ(back.device, "d1");
  EXPECT_EQ(back.applied_version, 7u);
  EXPECT_EQ(back.ready_attempt, "att");
  ASSERT_EQ(back.queue.size(), 1u);
  EXPECT_EQ(back.queue.front(), a.queue.front());
  EXPECT_TRUE(back.in_flight.empty());  // never written

  ta::Analytics empty;
  ASSERT_TRUE(ta::save_analytics_state(empty, dir.path()).has_value());
  // Absent optional fields are left out rather than written as null, while the queue is written
  // even when empty. The second save also replaces the whole of the first text.
  EXPECT_EQ(vurn_test::slurp(file), R"({"queue":[]})");
}

TEST(AnalyticsFile, UnreadableFileStartsEmptyAndStaysInPlace) {
  struct Case {
    const char* name;
    std::string text;
    bool warns;
  };
  // Has every key of a saved event except release, so that omission alone makes the load fail.
  const std::string good_event =
      R"({"event":"x","event_id":"i","occurred_at":"2027-01-15T08:00:00Z","schema_version":1,"consent_generation":1,"properties":{}})";
  const Case cases[] = {
      {"not json", "{\"queue\":[", true},
      {"event without release", "{\"queue\":[" + good_event + "]}", true},
      {"queue not an array", R"({"queue":{}})", true},
      {"unknown keys and no queue", R"({"other":1,"device":"d"})", false},
  };
  // A file that parses but has no queue is accepted silently; the other three each give one
  // warning. The result is an empty queue either way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vurn_test::TempDir dir;
    const auto file = vurn_core::analytics_file_path(dir.path());
    vurn_test::put(file, c.text);
    vlog::Capture cap;
    ta::Analytics a = ta::load_analytics_state(dir.path(), kNow);
    EXPECT_TRUE(a.queue.empty());
    EXPECT_EQ(cap.count(vlog::Level::Warn, "analytics file unreadable; its events are dropped"), c.warns ? 1u : 0u);
    EXPECT_EQ(vurn_test::slurp(file), c.text);  // neither moved aside nor removed
    // Exactly one entry in the folder means no renamed copy was left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
  }
  // A file that doesn't exist is an ordinary start: nothing is logged at any level.
  vurn_test::TempDir missing;
  vlog::Capture cap;
  EXPECT_TRUE(ta::load_analytics_state(missing.path(), kNow).queue.empty());
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST(AnalyticsFile, FailedSaveIsLoggedAndKeepsTheState) {
  vurn_test::TempDir dir;
  // A regular file named state takes the place of the folder the save needs, which makes it fail
  // whatever user runs the test.
  vurn_test::put(dir / "state", "a file where the folder should be");
  ta::Analytics a = queued(2);
  vlog::Capture cap;
  ta::persist_analytics_state(a, dir.path());
  EXPECT_EQ(cap.count(vlog::Level::Warn, "analytics not saved"), 1u);
  EXPECT_EQ(a.queue.size(), 2u);
}

// The limit is 604800 s, seven days, and is inclusive: an event of exactly that age stays and one
// a nanosecond older goes. The nanosecond has to survive the trip through the event's text. Times
// in the future are kept, and a time that can't be parsed drops its event.
TEST(AnalyticsQueue, AgeRuleAtLoadingAndAtEveryBatch) {
  ta::Analytics a;
  a.queue.push_back(event_at("exactly-7-days", kNow - 604800s));
  a.queue.push_back(event_at("7-days-1ns", kNow - 604800s - 1ns));
  a.queue.push_back(event_at("future", kNow + 3600s));
  ta::Event bad = event_at("bad-time", kNow);
  bad.occurred_at = "";
  a.queue.push_back(bad);
  ta::Event offset = event_at("offset", kNow);
  offset.occurred_at = "2027-01-15T10:00:00.5+02:00";  // half a second after kNow
  a.queue.push_back(offset);
  a.queue.push_back(event_at("year-9999", kNow));
  // Counted in nanoseconds since 1970 this is about 2.5e20, beyond a signed 64-bit integer (about
  // 9.2e18). A conversion that wrapped could make the event look old and drop it.
  a.queue.back().occurred_at = "9999-12-31T23:59:59Z";

  vurn_test::TempDir dir;
  ASSERT_TRUE(ta::save_analytics_state(a, dir.path()).has_value());
  EXPECT_EQ(names(ta::load_analytics_state(dir.path(), kNow).queue),
            (std::vector<std::string>{"exactly-7-days", "future", "offset", "year-9999"}));

  auto batch = ta::take_analytics_batch(a, kNow);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->size(), 4u);
  EXPECT_EQ(a.queue.size(), 4u);  // taking a batch removes nothing
  // Called for its effect on the queue. Thirty days on, even the event dated an hour after kNow is
  // nearly 30 days old, so only the one in year 9999 is left.
  ta::take_analytics_batch(a, kNow + 3600s * 24 * 30);
  EXPECT_EQ(names(a.queue), (std::vector<std::string>{"year-9999"}));
}

// An offset is subtracted to get UTC: 06:05:11+02:00 is 04:05:11Z. Refused are a day or month that
// doesn't exist, a space for the T, a missing zone and a dot without digits. A time before 1970 is
// valid and negative.
TEST(AnalyticsQueue, Rfc3339Texts) {
  const struct {
    const char* text;
    std::optional<std::int64_t> unix_ns;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-15T04:05:11Z", 1797307511'000000000},
      {"2026-12-15T04:05:11.5Z", 1797307511'500000000},
      {"2026-12-15T06:05:11.000000001+02:00", 1797307511'000000001},
      {"1969-12-31T23:59:59Z", -1'000000000},
      {"2024-02-29T00:00:00Z", 1709164800'000000000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-12-15 04:05:11Z", std::nullopt},
      {"2026-12-15T04:05:11", std::nullopt},
      {"2026-12-15T04:05:11.Z", std::nullopt},
      {"2026-13-15T04:05:11Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = ta::parse_rfc3339(c.text);
    // Past this check both values are present or both absent, so c.unix_ns can be read whenever t
    // holds a time.
    ASSERT_EQ(t.has_value(), c.unix_ns.has_value());
    if (t) EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(), *c.unix_ns);
  }
}

TEST(AnalyticsQueue, BatchesOfFiftyAndTheCap) {
  ta::Analytics a = queued(120);
  auto batch = ta::take_analytics_batch(a, kNow);
  ASSERT_EQ(batch->size(), 50u);
  EXPECT_EQ(batch->front().event, "e0");
  EXPECT_EQ(batch->back().event, "e49");

  // A batch doesn't wait to be full: one queued event makes a batch of one.
  ta::Analytics one = queued(1);
  EXPECT_EQ(ta::take_analytics_batch(one, kNow)->size(), 1u);

  ta::Analytics full = queued(5000);
  // At the cap of 5000 a push drops the oldest event, e0, to make room. The generation passed in,
  // 9, replaces the 1 that event_at had set.
  ta::push_analytics_event(full, event_at("new", kNow), 9);
  ASSERT_EQ(full.queue.size(), 5000u);
  EXPECT_EQ(full.queue.front().event, "e1");
  EXPECT_EQ(full.queue.back().event, "new");
  EXPECT_EQ(full.queue.back().consent_generation, 9u);
}

TEST(AnalyticsQueue, InFlightFortySecondsThenRequeuedInFront) {
  ta::Analytics a = queued(4);
  const Instant t0 = Instant{} + 1000s;
  ta::track_analytics_in_flight(a, 2, t0);  // e0, e1 at t0
  ta::track_analytics_in_flight(a, 1, t0 + 20s);  // e2 at t0+20
  EXPECT_EQ(names(a.queue), (std::vector<std::string>{"e3"}));
  ASSERT_EQ(a.in_flight.size(), 3u);
  a.queue.push_back(event_at("later", kNow));

  // 50 s after the first put and 30 s after the second: only e2 comes back, ahead of the rest.
  ta::Analytics b = a;
  // Requeuing empties the in-flight list, so it runs on copies and leaves both puts in a for the
  // next case. At t0+50s, e0 and e1 are 50 s old and count as delivered; the second call finds
  // nothing and returns false.
  EXPECT_TRUE(ta::requeue_in_flight_analytics(b, t0 + 50s));
  EXPECT_EQ(names(b.queue), (std::vector<std::string>{"e2", "e3", "later"}));
  EXPECT_TRUE(b.in_flight.empty());
  EXPECT_FALSE(ta::requeue_in_flight_analytics(b, t0 + 50s));

  // Exactly 40 s is kept; a later put forgets what is older.
  ta::Analytics c = a;
  EXPECT_TRUE(ta::requeue_in_flight_analytics(c, t0 + 40s));
  EXPECT_EQ(names(c.queue), (std::vector<std::string>{"e0", "e1", "e2", "e3", "later"}));
  // Moves e3 out of the queue. At t0+41s, e0 and e1 are 41 s old and are forgotten, while e2, at
  // 21 s, stays beside e3.
  ta::track_analytics_in_flight(a, 1, t0 + 41s);
  EXPECT_EQ(a.in_flight.size(), 2u);  // e0 and e1 counted as delivered

  // Asking for more than is queued moves what there is.
  ta::Analytics d = queued(1);
  ta::track_analytics_in_flight(d, 50, t0);
  EXPECT_TRUE(d.queue.empty());
  EXPECT_EQ(d.in_flight.size(), 1u);
}

TEST(AnalyticsQueue, DeviceBindingAndGenerations) {
  ta::Analytics a = queued(3);
  a.applied_version = 4;
  a.ready_attempt = "r";
  EXPECT_FALSE(ta::reset_analytics_for_device(a, std::nullopt));  // both absent
  EXPECT_EQ(a.queue.size(), 3u);
  // Going from no device to a first one counts as a change, so the queue, the applied version and
  // the ready attempt are all dropped. Naming the same device again changes nothing.
  EXPECT_TRUE(ta::reset_analytics_for_device(a, std::string("d1")));
  EXPECT_TRUE(a.queue.empty());
  EXPECT_FALSE(a.applied_version.has_value());
  EXPECT_FALSE(a.ready_attempt.has_value());
  EXPECT_EQ(a.device, "d1");
  EXPECT_FALSE(ta::reset_analytics_for_device(a, std::string("d1")));

  ta::Analytics g;
  g.queue.push_back(event_at("three", kNow, 3));
  g.queue.push_back(event_at("four", kNow, 4));
  g.in_flight.push_back({Instant{}, event_at("sent-three", kNow, 3)});
  // The generation applies to in-flight events as well; otherwise a later requeue would bring back
  // an event of another consent.
  ta::keep_analytics_generation(g, 4);
  EXPECT_EQ(names(g.queue), (std::vector<std::string>{"four"}));
  EXPECT_TRUE(g.in_flight.empty());
}

// Batches out for their put stay at the front of the queue (and in the file) until their
// outcome is known: a taken one moves to the in-flight list, one that went nowhere stays queued
// with the batches handed out after it; whatever drops queued events keeps each batch's count.
TEST(AnalyticsQueue, BatchesOutForTheirPut) {
  const Instant t0 = Instant{} + 1000s;
  ta::Analytics a = queued(120);
  const auto first = ta::hand_out_analytics_batch(a, kNow);
  const auto second = ta::hand_out_analytics_batch(a, kNow);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->events.front().event, "e50") << "the next batch starts after those out";
  // The two batches out cover e0 to e99, so a further take starts at e100, though all 120 events
  // are still in the queue.
  EXPECT_EQ(ta::take_analytics_batch(a, kNow)->front().event, "e100");
  EXPECT_EQ(a.queue.size(), 120u);
  EXPECT_NE(ta::render_analytics_state(a).find(R"("event":"e0")"), std::string::npos) << "still saved as queued";

  // An outgoing batch is only an id and a count, and its events are found by position from the
  // front of the queue. Taking the second batch first would move e0 to e49, which belong to the
  // first.
  EXPECT_FALSE(ta::analytics_batch_taken(a, second->id, t0)) << "outcomes come in hand-out order";
  EXPECT_TRUE(ta::analytics_batch_taken(a, first->id, t0));
  EXPECT_EQ(a.in_flight.size(), 50u);
  EXPECT_EQ(a.queue.front().event, "e50");
  EXPECT_FALSE(ta::analytics_batch_taken(a, first->id, t0)) << "taken once";
  ta::analytics_batch_not_sent(a, second->id);
  EXPECT_TRUE(a.outgoing.empty());
  EXPECT_EQ(a.queue.size(), 70u);
  EXPECT_EQ(ta::take_analytics_batch(a, kNow)->front().event, "e50") << "kept for a later round";

  // A failed batch takes those handed out after it along; a late report of theirs changes nothing.
  ta::Analytics b = queued(150);
  const auto b1 = ta::hand_out_analytics_batch(b, kNow);
  const auto b2 = ta::hand_out_analytics_batch(b, kNow);
  ta::analytics_batch_not_sent(b, b1->id);
  EXPECT_TRUE(b.outgoing.empty());
  EXPECT_FALSE(ta::analytics_batch_taken(b, b2->id, t0));
  EXPECT_EQ(b.queue.size(), 150u);
  EXPECT_TRUE(b.in_flight.empty());

  // Events dropped from inside a batch that is out (another consent, the age rule) leave it with
  // fewer; its put then moves exactly the events that are left of it.
  ta::Analytics c = queued(60);
  // The first batch is e0 to e49 and the second e50 to e59, so this marks one event in each.
  c.queue[1].consent_generation = 2;
  c.queue[55].consent_generation = 2;
  const auto c1 = ta::hand_out_analytics_batch(c, kNow);
  const auto c2 = ta::hand_out_analytics_batch(c, kNow);
  ta::keep_analytics_generation(c, 1);
  // e1 is already gone, so index 2 is e3, inside the first batch.
  c.queue[2].occurred_at = "";
  ta::drop_expired_analytics(c, kNow);
  // The first batch went from 50 to 49 with e1 and to 48 with e3; the second from 10 to 9 with
  // e55. Without these adjustments, taking the first would also move e50 and e51.
  EXPECT_EQ(c.outgoing, (std::deque<ta::OutgoingBatch>{{c1->id, 48}, {c2->id, 9}}));
  EXPECT_TRUE(ta::analytics_batch_taken(c, c1->id, t0));
  EXPECT_EQ(c.queue.front().event, "e50");
  EXPECT_EQ(c.in_flight.back().event.event, "e49");

  // The cap drops the oldest events first, those out among them.
  ta::Analytics full = queued(4999);
  const auto f1 = ta::hand_out_analytics_batch(full, kNow);
  ta::push_analytics_event(full, event_at("new", kNow), 1);
  // The first push fills the queue to 5000 and drops nothing; this one pushes out e0. The batch
  // shrinks to 49, e1 to e49, and e50 still follows it.
  ta::push_analytics_event(full, event_at("newer", kNow), 1);
  EXPECT_EQ(full.outgoing.front().count, 49u);
  EXPECT_TRUE(ta::analytics_batch_taken(full, f1->id, t0));
  EXPECT_EQ(full.queue.front().event, "e50");

  // The connection goes while a batch is out: what was in flight comes back ahead of it, the
  // batch counts as not sent, and its late outcome changes nothing.
  ta::Analytics d = queued(3);
  ta::track_analytics_in_flight(d, 1, t0);  // e0 sent
  const auto d1 = ta::hand_out_analytics_batch(d, kNow);
  // With e0 back in front, a batch counted as the first two events would mean e0 and e1 instead of
  // e1 and e2, so the outgoing list has to be cleared.
  EXPECT_TRUE(ta::requeue_in_flight_analytics(d, t0 + 10s));
  EXPECT_TRUE(d.outgoing.empty());
  EXPECT_FALSE(ta::analytics_batch_taken(d, d1->id, t0 + 11s));
  EXPECT_EQ(names(d.queue), (std::vector<std::string>{"e0", "e1", "e2"}));
  const auto d2 = ta::hand_out_analytics_batch(d, kNow);
  EXPECT_GT(d2->id, d1->id) << "a batch's number is never used again";
  // The reset empties the queue, so the batch handed out just before has no events left to count
  // and must go too.
  EXPECT_TRUE(ta::reset_analytics_for_device(d, std::string("d2")));
  EXPECT_TRUE(d.outgoing.empty());
}
