#pragma once

// The per-request tracker: follows one inference request from its arrival to the end of its reply
// and turns what happened into analytics events ("routing_destination_selected" for every
// destination tried, "routing_destination_failed" for every one that failed, and one
// "inference_request_finished"), pushed into the request analytics buffer. It only observes.
//
// A tracker is shared by the inference handler, forwarding and the reply; every operation takes
// an optional tracker (null: the request is not tracked) and does nothing without one. Its lock
// is taken before the analytics buffer's, never the other way round. Releasing the last reference
// to an unfinished tracker finishes it as cancelled.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/guarded.hpp"
#include "core/runtime/clock.hpp"
#include "core/telemetry/analytics.hpp"

namespace vurn_core::routing {

using telemetry::analytics::AnalyticsBuffer;
using telemetry::analytics::RequestOutcome;
using telemetry::analytics::TrackedDestination;

class RequestTracker {
 public:
  RequestTracker(std::shared_ptr<AnalyticsBuffer> buffer, std::optional<std::uint64_t> config_version,
                 std::optional<std::string_view> origin, runtime::Clock& clock);
  ~RequestTracker();
  RequestTracker(const RequestTracker&) = delete;
  RequestTracker& operator=(const RequestTracker&) = delete;

  // A destination is about to be tried: reports the previous one's recorded failure, emits its
  // selection and makes it current. `type` is "local", "peer" or "cloud".
  void note_destination_event(std::string_view type, std::optional<std::string_view> provider,
                              std::optional<std::uint8_t> position);
  // Records the failure of the current destination; reported at the next selection or at finish.
  void note_destination_failure(std::string_view category);
  void note_destination_skipped();
  // Finishes once; later finishes are ignored.
  void finish(const RequestOutcome& outcome);

  const telemetry::analytics::RequestFacts& facts() const noexcept { return facts_; }

 private:
  struct Progress {
    std::optional<std::string> pending_failure;
    std::optional<TrackedDestination> current;
    std::uint32_t attempts = 0;
    bool skipped_before_first = false;
    bool finished = false;
  };
  template <class F>
  void with_progress(F&& f) noexcept;
  void finish_locked(Progress& p, const RequestOutcome& outcome);

  telemetry::analytics::RequestFacts facts_;
  runtime::Instant started_;
  runtime::Clock* clock_;
  std::shared_ptr<AnalyticsBuffer> buffer_;
  Guarded<Progress> progress_;
};

// "workspace" when the Origin equals the workspace web app's address (ASCII letters in any case),
// else "other".
std::string_view request_surface(std::optional<std::string_view> origin) noexcept;

std::shared_ptr<RequestTracker> new_request_tracker(std::shared_ptr<AnalyticsBuffer> buffer,
                                                    std::optional<std::uint64_t> config_version,
                                                    std::optional<std::string_view> origin,
                                                    runtime::Clock& clock);

void note_destination_event(RequestTracker* tracker, std::string_view type, std::optional<std::string_view> provider,
                            std::optional<std::uint8_t> position);
void note_destination_failure(RequestTracker* tracker, std::string_view category);
void note_destination_skipped(RequestTracker* tracker);
void finish_tracked_request(RequestTracker* tracker, const RequestOutcome& outcome);

// Looks for an end marker ("[DONE]", "message_stop", "response.completed") in the reply, keeping
// at most the last 32 bytes between chunks so that a marker split across chunks is still found.
void scan_end_marker(std::string& window, bool& end_marker_seen, std::string_view chunk);

// Watches the reply the client receives (after translation and keep-alive pings) and finishes
// the tracker: succeeded at its end (an event stream only after its end marker), failed
// "response_interrupted" on a stream error or an event stream cut short. Dropped after its end
// marker it finishes as succeeded; dropped earlier the tracker's last reference decides.
class TrackedReply {
 public:
  // `streaming`: the destination's reply is an event stream, as the serving path reads its head.
  TrackedReply(std::shared_ptr<RequestTracker> tracker, bool streaming);
  ~TrackedReply();
  TrackedReply(const TrackedReply&) = delete;
  TrackedReply& operator=(const TrackedReply&) = delete;

  void chunk(std::string_view bytes);
  void stream_error();
  void end();
  bool end_marker_seen() const noexcept { return end_marker_seen_; }
  bool streaming() const noexcept { return streaming_; }

 private:
  std::string window_;
  bool end_marker_seen_ = false;
  bool streaming_ = false;
  std::shared_ptr<RequestTracker> tracker_;
};

}  // namespace vurn_core::routing
