#pragma once

// Usage metering of forwarded replies: every piece of a reply on its way to the client is read on
// the side, to learn how many prompt and completion tokens the request used and how long its first
// generated output took. When the reply ends, breaks off or the client goes away, one finished
// request record goes to the agent without waiting.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"

namespace vurn_core::serve {

struct FinishedRequest {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<double> ttft_ms;
  std::string model;
  runtime::WallTime started_at{};
  std::string token_source;  // "usage" or "delta_count"
  std::string destination;   // "local", "peer" or the provider's id
  double duration_secs = 0;
  std::uint64_t prompt_chars = 0;
  bool streamed = false;
};

// Takes a finished request without waiting (a full or closed channel drops it).
using FinishedRequestSink = std::function<void(FinishedRequest)>;

struct RequestMeter {
  std::string model;
  // The serving context's sink, which outlives every reply it meters (not copied per request).
  const FinishedRequestSink* sink = nullptr;
  std::uint64_t prompt_chars = 0;
  bool stream = false;
};

inline constexpr std::size_t kMeterLineLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kMeterBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kFirstOutputProbe = 65536;

class LineJudgement;

class MeteredBody {
 public:
  // `judged`: the line judgement a stream's first-output probe shares with the reply's stall watch.
  MeteredBody(RequestMeter meter, std::string served_by, runtime::WallTime started_at, runtime::Instant start,
              runtime::Clock& clock, LineJudgement* judged = nullptr);
  // Sends the record when it was not sent yet.
  ~MeteredBody();
  MeteredBody(const MeteredBody&) = delete;
  MeteredBody& operator=(const MeteredBody&) = delete;

  void chunk(std::string_view bytes);
  // A reply that is not an event stream, given whole as its only piece: its usage is read now,
  // and no copy of it is kept.
  void whole(std::string_view bytes);
  // The record as it stands now (the reply ended); sent once.
  void finish();
  FinishedRequest record();

 private:
  void scan_line(std::string_view line);
  void end_probe();
  RequestMeter meter_;
  std::string served_by_;
  runtime::WallTime started_at_;
  runtime::Instant start_;
  runtime::Clock* clock_;
  LineJudgement* judged_;  // while the first-output probe reads through it
  bool sent_ = false;
  // Event streams.
  std::string line_;
  bool overflow_ = false;
  std::uint64_t data_events_ = 0;
  std::uint64_t block_deltas_ = 0;
  std::uint64_t responses_deltas_ = 0;
  bool message_start_ = false;
  bool responses_stream_ = false;
  std::optional<std::uint64_t> start_prompt_;
  std::optional<std::pair<std::optional<std::uint64_t>, std::uint64_t>> usage_;
  std::string probe_;
  std::size_t probed_ = 0;
  bool probing_ = true;
  std::optional<runtime::Instant> first_output_;
  // Other replies: the bytes given piece by piece, or `usage_` read from the whole reply.
  std::string body_;
  bool whole_read_ = false;
};

}  // namespace vurn_core::serve
