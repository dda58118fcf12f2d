/*
 * Turns the course of one inference request into analytics events and recognises whether a
 * streamed reply reached its proper end. Selections, failures and skips update one Progress record
 * under the tracker's lock; a failure is held back until the next selection or the finish, because
 * only then is it known whether another destination was tried. The first finish closes the record,
 * and later calls push nothing. TrackedReply feeds a streamed reply's chunks through the marker
 * scan and turns its end, error or destruction into that finish.
 */
#include "core/routing/tracker.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "core/foundation/marker_set.hpp"
#include "core/policy/keys.hpp"
#include "core/runtime/uuid.hpp"

namespace vurn_core::routing {

namespace {

namespace analytics = telemetry::analytics;
using analytics::Trigger;

constexpr std::size_t kWindow = 32;
// Looked for in every byte of a streamed reply, all three in one pass.
constexpr MarkerSet kEndMarkers{{"[DONE]", 'D'}, {"message_stop", '_'}, {"response.completed", '.'}};
// The length of "response.completed". A marker split between two chunks leaves at most 17 bytes on
// either side, which the 32-byte window covers.
constexpr std::size_t kLongestMarker = 18;

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Any type other than "local" and "peer" counts as "cloud". The result views a literal, so it
// outlives the caller's string.
std::string_view static_type(std::string_view type) noexcept {
  if (type == "local") return "local";
  if (type == "peer") return "peer";
  return "cloud";
}

bool has_marker(std::string_view text) noexcept { return kEndMarkers.any_in(text); }

bool visible_ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::string_view request_surface(std::optional<std::string_view> origin) noexcept {
  constexpr std::string_view address = policy::kWorkspaceWebAddress;
  if (!origin || origin->size() != address.size()) return "other";
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (lower((*origin)[i]) != lower(address[i])) return "other";
  }
  return "workspace";
}

RequestTracker::RequestTracker(std::shared_ptr<AnalyticsBuffer> buffer, std::optional<std::uint64_t> config_version,
                               std::optional<std::string_view> origin, runtime::Clock& clock)
    : started_(clock.now()), clock_(&clock), buffer_(std::move(buffer)) {
  facts_.request_id = runtime::new_uuid_v4();
  facts_.config_version = config_version;
  facts_.request_surface = request_surface(origin);
}

RequestTracker::~RequestTracker() { finish(RequestOutcome{RequestOutcome::Kind::Cancelled, {}}); }

template <class F>
void RequestTracker::with_progress(F&& f) noexcept {
  // The tracker never fails a request: a holder that throws leaves the lock poisoned, and from
  // then on every operation does nothing.
  try {
    auto p = progress_.lock();
    if (!p.poisoned()) f(*p);
  } catch (...) {
  }
}

void RequestTracker::note_destination_event(std::string_view type, std::optional<std::string_view> provider,
                                            std::optional<std::uint8_t> position) {
  with_progress([&](Progress& p) {
    if (p.finished) return;
    const auto now = clock_->wall_now();
    Trigger trigger;
    std::optional<std::string> reported;
    // A recorded failure outranks a skip as the trigger. Without one, only the first attempt can
    // count as reached by a skip: a first selection at position 2 does, even with no skip noted,
    // while position 0 or none needs a noted skip.
    if (p.pending_failure) {
      reported = std::move(p.pending_failure);
      if (p.current) {
        buffer_->push(analytics::build_routing_destination_failed_event(facts_, *p.current, *reported, true, now));
      }
      trigger = Trigger{Trigger::Kind::Failure, *reported};
    } else if (p.attempts == 0 && (p.skipped_before_first || (position && *position != 0))) {
      trigger.kind = Trigger::Kind::DestinationSkipped;
    }
    // Moving from an optional leaves it engaged, so without the reset the next selection would
    // report a failure again, with a moved-from text.
    p.pending_failure.reset();
    ++p.attempts;
    TrackedDestination d;
    d.destination_type = static_type(type);
    if (d.destination_type == "cloud" && provider) d.provider = std::string(*provider);
    d.attempt_index = p.attempts;
    d.position = position;
    buffer_->push(analytics::build_routing_destination_selected_event(facts_, d, trigger, now));
    p.current = std::move(d);
  });
}

void RequestTracker::note_destination_failure(std::string_view category) {
  with_progress([&](Progress& p) {
    // Ignored before the first selection. A second failure of the same destination replaces the
    // first, so at most one failed event is pushed per selection.
    if (!p.finished && p.current) p.pending_failure = std::string(category);
  });
}

void RequestTracker::note_destination_skipped() {
  with_progress([](Progress& p) {
    if (p.attempts == 0) p.skipped_before_first = true;
  });
}

void RequestTracker::finish(const RequestOutcome& outcome) {
  with_progress([&](Progress& p) {
    if (!p.finished) finish_locked(p, outcome);
  });
}

void RequestTracker::finish_locked(Progress& p, const RequestOutcome& outcome) {
  p.finished = true;
  const auto wall = clock_->wall_now();
  auto pending = std::move(p.pending_failure);
  p.pending_failure.reset();
  if (pending && p.current) {
    buffer_->push(analytics::build_routing_destination_failed_event(facts_, *p.current, *pending, false, wall));
  }
  // The duration is measured with now(), the reading started_ was taken from, while the events are
  // given wall time. A reading not after the start gives 0 ms.
  const auto now = clock_->now();
  std::uint64_t ms = 0;
  if (now > started_) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
    ms = d < 0 ? 0 : static_cast<std::uint64_t>(d);
  }
  buffer_->push(analytics::build_inference_request_finished_event(facts_, outcome, ms, p.attempts, p.current, wall));
}

std::shared_ptr<RequestTracker> new_request_tracker(std::shared_ptr<AnalyticsBuffer> buffer,
                                                    std::optional<std::uint64_t> config_version,
                                                    std::optional<std::string_view> origin, runtime::Clock& clock) {
  // An origin with a byte outside printable ASCII and tab is treated as absent, which gives the
  // surface "other".
  if (origin && !visible_ascii(*origin)) origin.reset();
  return std::make_shared<RequestTracker>(std::move(buffer), config_version, origin, clock);
}

void note_destination_event(RequestTracker* t, std::string_view type, std::optional<std::string_view> provider,
                            std::optional<std::uint8_t> position) {
  if (t) t->note_destination_event(type, provider, position);
}
void note_destination_failure(RequestTracker* t, std::string_view category) {
  if (t) t->note_destination_failure(category);
}
void note_destination_skipped(RequestTracker* t) {
  if (t) t->note_destination_skipped();
}
void finish_tracked_request(RequestTracker* t, const RequestOutcome& outcome) {
  if (t) t->finish(outcome);
}

void scan_end_marker(std::string& window, bool& seen, std::string_view chunk) {
  if (seen) return;
  // A marker that starts in the window ends within the chunk's first bytes.
  char joint[kWindow + kLongestMarker];
  const std::size_t head = std::min(chunk.size(), kLongestMarker - 1);
  // Relies on the window holding at most 32 bytes, as the end of this function leaves it: 32 + 17
  // bytes fit the 50 of joint.
  window.copy(joint, window.size());
  chunk.copy(joint + window.size(), head);
  // The joint finds a marker split over the boundary, the chunk alone one that lies further in.
  // With "[DO" in the window and "NE]" arriving, the joint holds "[DONE]".
  seen = has_marker(std::string_view(joint, window.size() + head)) || has_marker(chunk);
  if (chunk.size() >= kWindow) {
    window.assign(chunk.substr(chunk.size() - kWindow));
  } else {
    window.append(chunk);
    if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
  }
}

TrackedReply::TrackedReply(std::shared_ptr<RequestTracker> tracker, bool streaming)
    : streaming_(streaming), tracker_(std::move(tracker)) {}

// end() and stream_error() move the tracker out, so this acts only when neither was called.
TrackedReply::~TrackedReply() {
  if (end_marker_seen_ && tracker_) tracker_->finish(RequestOutcome{RequestOutcome::Kind::Succeeded, {}});
}

void TrackedReply::chunk(std::string_view bytes) {
  if (streaming_) scan_end_marker(window_, end_marker_seen_, bytes);
}

void TrackedReply::stream_error() {
  // An error counts as failed even after the end marker was seen.
  if (auto t = std::move(tracker_)) t->finish(RequestOutcome{RequestOutcome::Kind::Failed, "response_interrupted"});
}

void TrackedReply::end() {
  auto t = std::move(tracker_);
  if (!t) return;
  if (streaming_ && !end_marker_seen_) {
    t->finish(RequestOutcome{RequestOutcome::Kind::Failed, "response_interrupted"});
  } else {
    t->finish(RequestOutcome{RequestOutcome::Kind::Succeeded, {}});
  }
}

}  // namespace vurn_core::routing
