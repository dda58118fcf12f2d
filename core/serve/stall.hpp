#pragma once

// The stall watchdog of replies streamed by this computer's engine. Once the model has visibly
// started producing output (or 64 KiB of the reply went by without recognisable output), 90 s
// without any data ends the reply for the client with an error event in its own dialect, and the
// model is unloaded from the engine in the background so that the next request loads it afresh.
// A model that already stalled three times within ten minutes is no longer unloaded; the stall is
// logged as an error instead.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::serve {

inline constexpr const char* kStallTarget = "vurn_core::serve::stall";
inline constexpr runtime::Duration kStallIdleTimeout = std::chrono::seconds(90);
inline constexpr std::size_t kStallProbeLimit = 65536;
inline constexpr runtime::Duration kStallMemory = std::chrono::seconds(600);
inline constexpr std::size_t kStallsBeforeGivingUp = 3;

// The dialect a stalled stream's error event is written in.
enum class ReplyDialect : std::uint8_t { ChatCompletions = 0, AnthropicMessages = 1, Responses = 2 };

// What the watchdog needs of a reply from this computer's engine.
struct StallContext {
  std::string model;
  std::uint16_t engine_port = 0;
  ReplyDialect dialect = ReplyDialect::ChatCompletions;
  std::shared_ptr<http::Client> client;  // the loopback client the unload goes through
  std::function<std::optional<std::string>()> engine_key;
};

// The instants of each model's recent stalls, shared by every reply of one serving proxy.
class StallHistory {
 public:
  // Forgets the instants 600 s old or older, records `now`, and gives how many stalls remained
  // before this one.
  std::size_t record(std::string_view model, runtime::Instant now);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<runtime::Instant>, std::less<>> stalls_;
};

// A text read piece by piece and looked at by whole lines: `read` gets the lines that end in
// `piece`, with the part of a line `held` from before in front of them (read where they lie when
// nothing is held), and `held` keeps only what follows the last line end. What `read` says, or
// false when `piece` ends no line.
template <class Read>
bool read_ended_lines(std::string& held, std::string_view piece, Read&& read) {
  const std::size_t lf = piece.rfind('\n');
  if (lf == std::string_view::npos) {
    held.append(piece);
    return false;
  }
  std::string_view lines = piece.substr(0, lf + 1);
  if (!held.empty()) {
    held.append(lines);
    lines = held;
  }
  const bool said = read(lines);
  held.assign(piece.substr(lf + 1));
  return said;
}

// Whether a piece of event-stream text shows the model producing output: generated text,
// reasoning text or tool-call pieces (role-only and usage-only chunks do not count).
// What one stream's data line showed: output (text), or progress (output, reasoning or tool
// calls). A reply's stall watch and its meter's first-output probe read the same first lines:
// the last line judged is kept until the other probe asks for it, which takes the verdict instead
// of parsing the line again. Each probe that reads through it joins, and leaves once it looks no
// further; a line's copy goes when it was asked for twice, or when the last probe has left.
class LineJudgement {
 public:
  struct Verdict {
    bool output = false;
    bool progress = false;
  };
  Verdict of(std::string_view line);
  void join() { ++probes_; }
  void leave() {
    if (--probes_ > 0) return;
    judged_ = false;
    std::string().swap(line_);
  }

 private:
  std::string line_;
  int probes_ = 0;
  bool judged_ = false;
  Verdict verdict_;
};

// Each with the judgement the reply's probes share, or none.
bool sse_shows_output(std::string_view text, LineJudgement* judged = nullptr);
bool sse_line_shows_progress(std::string_view text, LineJudgement* judged = nullptr);

// The last frame the client gets when its reply stalled.
std::string stalled_reply_event(ReplyDialect dialect);

// Records the stall and, unless the model keeps stalling, starts unloading it on `executor`
// without waiting.
void handle_stalled_reply(const StallContext& context, StallHistory& history, runtime::Clock& clock,
                          const boost::asio::any_io_executor& executor);

// "http://127.0.0.1:<port>/api/models/unload/<model as one path segment>".
std::string unload_address(std::uint16_t port, std::string_view model);

// Watches one reply's frames: inspecting (no limit) until progress shows or 64 KiB went by, then
// armed, every data frame moving the deadline 90 s on.
class StallWatch {
 public:
  StallWatch(StallContext context, runtime::Clock& clock, LineJudgement* judged = nullptr)
      : context_(std::move(context)), clock_(&clock), judged_(judged) {
    if (judged_) judged_->join();
  }
  void frame(std::string_view bytes);
  // The instant the reply counts as stalled; none while inspecting.
  std::optional<runtime::Instant> deadline() const { return deadline_; }
  const StallContext& context() const { return context_; }

 private:
  StallContext context_;
  runtime::Clock* clock_;
  LineJudgement* judged_;
  std::string probe_;
  std::size_t inspected_ = 0;
  std::optional<runtime::Instant> deadline_;
};

}  // namespace vurn_core::serve
