#pragma once

// Client reply bodies: an answered destination's body on its way to the client. The reply's
// stages (stages.hpp) are built from its parts and wrap the bodies here: the chat-completions
// body (whole lines, streamed tool calls given their "index"), the Anthropic keep-alive (whole
// events, error events in Anthropic form, a ping after 20 s without data) and the outcome log.
// The relay (relay.cpp) is one task that selects over the next upstream chunk, the keep-alive
// ping, the stall watchdog and the client's going; nothing is buffered beyond the stages' own
// bounded carry.

#include <boost/asio/awaitable.hpp>

#include <atomic>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/routing/tracker.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/meter.hpp"
#include "core/serve/stall.hpp"
#include "core/serve/translators.hpp"
#include "core/serve/upstream.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace vurn_core::serve {

// A Content-Type of visible ASCII that begins with "text/event-stream".
bool is_streaming_content_type(std::optional<std::string_view> content_type);

// Re-cuts a chat-completions event stream on line ends and gives streamed tool calls that lack
// one an "index".
class ChatStreamBody {
 public:
  static constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
  // The tool calls' extra content goes into `extras`, which outlives the body (none: not kept).
  explicit ChatStreamBody(translate::openai_chat::ToolCallExtras* extras) : extras_(extras) {}
  // `chunk` becomes what goes on: the lines that end in it, after the part of a line held from
  // before (the lines stay where they are unless a tool call's is rewritten).
  void feed(std::string& chunk);
  void finish(std::string& out);
  // Whether feed would leave `chunk` as it is: whole lines with no tool call, nothing held.
  bool passes(std::string_view chunk) const;
  // One line with its line end, rewritten when a tool call got an index.
  std::string handle_line(std::string_view line);

 private:
  void join_held(std::string& chunk, std::size_t lines);
  translate::openai_chat::ToolCallExtras* extras_;
  std::string buffer_;
  std::map<std::uint64_t, std::vector<std::optional<std::string>>> ids_;
};

// Cuts an Anthropic event stream on event boundaries and puts its error events in Anthropic form.
class AnthropicKeepAlive {
 public:
  static constexpr std::size_t kMaxEvent = 1024 * 1024;
  static constexpr std::string_view kPing = "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  void feed(std::string_view chunk, std::string& out);
  void finish(std::string& out);
  // The ping when no event is half sent.
  bool ping(std::string& out);

 private:
  std::string buffer_;
};

// How a forwarded reply ended, logged once: "reply finished", "reply ended before its finish",
// "reply broke off", "reply abandoned by the app"; a reply that did not finish while the agent
// shuts down (`agent_stopping` set) is "reply cut off: the agent is shutting down" instead.
class OutcomeRecord {
 public:
  OutcomeRecord(std::string label, bool streaming, runtime::Instant start, runtime::Clock& clock,
                const std::atomic<bool>* agent_stopping = nullptr);
  ~OutcomeRecord();
  // Bytes passed on; `first_byte_at` is when the reply's first byte came from the destination,
  // when that was earlier than now (a whole reply that was gathered first). `scanned`: a tracked
  // reply of the same content type that was given every byte given here, just before: its look
  // for the end marker is taken instead of one of this record's own.
  void chunk(std::string_view bytes, std::optional<runtime::Instant> first_byte_at = std::nullopt,
             const routing::TrackedReply* scanned = nullptr);
  void ended();
  void broke_off();

 private:
  void log(std::string_view message);
  std::string label_;
  bool scanning_;
  std::string window_;
  bool found_ = false;
  runtime::Instant start_;
  runtime::Clock* clock_;
  const std::atomic<bool>* agent_stopping_;
  std::optional<runtime::Duration> first_chunk_;
  std::uint64_t bytes_ = 0;
  bool logged_ = false;
};

struct ReplyParts {
  runtime::Instant start{};
  bool anthropic = false;    // the decision's route is Anthropic's: a streamed reply is kept alive
  bool streaming = false;    // the reply is an event stream (its head's Content-Type), read once
  bool chat_stream = false;  // the reply is chat completions (the path, or a translated request)
  std::unique_ptr<ReplyFilter> translation;
  // Where a chat stream's tool calls leave their extra content.
  translate::openai_chat::ToolCallExtras* tool_call_extras = nullptr;
  std::shared_ptr<routing::RequestTracker> tracker;
  std::optional<std::string> outcome_label;  // present while finished requests are reported
  std::optional<StallContext> stall;         // a reply of this computer's engine: watched for stalls
  StallHistory* stalls = nullptr;            // where a stall is recorded (none: not watched)
  std::optional<RequestMeter> meter;         // metered for the finished-request record
  // Where a stream's stall watch and its meter's first-output probe share what a line showed.
  LineJudgement* line_judgement = nullptr;
  std::string served_by;                     // "local", "peer" or the provider's id
  runtime::WallTime started_wall{};
  const std::atomic<bool>* agent_stopping = nullptr;  // set once the agent shuts down
};

inline constexpr runtime::Duration kKeepAlivePeriod = std::chrono::seconds(20);
}  // namespace vurn_core::serve
