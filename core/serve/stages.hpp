#pragma once

// The reply stages: what a forwarded reply goes through between the destination's body and the
// client's socket. Each stage sees, in order, the bytes the stage before it passes on, and may
// rewrite them in place (the first three) or only read them (the last three):
//
//   chat re-cut   whole lines of a chat-completions event stream, tool calls given an "index"
//   translation   the reply in the client's dialect
//   keep-alive    whole Anthropic events, error events in Anthropic form, the 20 s ping
//   meter         the finished-request record (sent when the stage goes)
//   tracker       the request tracker's view of the reply
//   outcome       the request's outcome log line
//
// A stage that does not apply to a reply is not in its chain. The bytes are one string handed
// from stage to stage: a stage that leaves them as they are copies nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/routing/tracker.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/bodies.hpp"
#include "core/serve/meter.hpp"
#include "core/serve/translators.hpp"

namespace vurn_core::serve {

class ReplyStage {
 public:
  ReplyStage() = default;
  ReplyStage(const ReplyStage&) = delete;
  ReplyStage& operator=(const ReplyStage&) = delete;
  virtual ~ReplyStage() = default;
  // `bytes`, what the stage before passes on, becomes what this stage passes on.
  virtual void pass(std::string& bytes) = 0;
  // The same for the reply's last bytes: `bytes` also gets what the stage still holds.
  virtual void last(std::string& bytes) { pass(bytes); }
  // The client was given the whole reply.
  virtual void ended() {}
  // The reply broke off before its end.
  virtual void broke_off() {}
};

class ChatRecutStage final : public ReplyStage {
 public:
  explicit ChatRecutStage(translate::openai_chat::ToolCallExtras* extras) : body_(extras) {}
  void pass(std::string& bytes) override { body_.feed(bytes); }
  void last(std::string& bytes) override;

 private:
  ChatStreamBody body_;
};

class TranslationStage final : public ReplyStage {
 public:
  explicit TranslationStage(std::unique_ptr<ReplyFilter> filter) : filter_(std::move(filter)) {}
  void pass(std::string& bytes) override;
  void last(std::string& bytes) override;
  // Reading the destination's reply failed: true when `out` got the failure in the client's
  // dialect (the reply then ends with it), false when the reply breaks off.
  bool upstream_failed(std::string& out) { return filter_->upstream_failed(out); }
  // The translated reply is complete: the rest of the destination's reply is not needed.
  bool finished() const { return filter_->finished(); }
  // Once finished: whether the client's reply ends only with the destination's (whose rest is
  // read and dropped), or at once.
  bool reads_rest_when_finished() const { return filter_->reads_rest_when_finished(); }

 private:
  std::unique_ptr<ReplyFilter> filter_;
};

class KeepAliveStage final : public ReplyStage {
 public:
  void pass(std::string& bytes) override;
  void last(std::string& bytes) override;
  // The ping, unless an event is half sent.
  bool ping(std::string& out) { return events_.ping(out); }

 private:
  AnthropicKeepAlive events_;
};

class MeterStage final : public ReplyStage {
 public:
  MeterStage(RequestMeter meter, std::string served_by, runtime::WallTime started_at, runtime::Instant start,
             runtime::Clock& clock, LineJudgement* judged)
      : body_(std::move(meter), std::move(served_by), started_at, start, clock, judged) {}
  void pass(std::string& bytes) override;
  // A reply given whole in one piece is read once, without keeping a copy.
  void last(std::string& bytes) override;

 private:
  MeteredBody body_;
};

class TrackerStage final : public ReplyStage {
 public:
  TrackerStage(std::shared_ptr<routing::RequestTracker> tracker, bool streaming)
      : reply_(std::move(tracker), streaming) {}
  void pass(std::string& bytes) override;
  void ended() override { reply_.end(); }
  void broke_off() override { reply_.stream_error(); }
  const routing::TrackedReply& reply() const { return reply_; }

 private:
  routing::TrackedReply reply_;
};

class OutcomeStage final : public ReplyStage {
 public:
  // `scanned`: the tracker stage just before, whose look for the end marker is taken (none: the
  // stage looks itself).
  OutcomeStage(std::string label, bool streaming, runtime::Instant start, runtime::Clock& clock,
               const std::atomic<bool>* agent_stopping, const TrackerStage* scanned)
      : record_(std::move(label), streaming, start, clock, agent_stopping), scanned_(scanned) {}
  void pass(std::string& bytes) override;
  void ended() override { record_.ended(); }
  void broke_off() override { record_.broke_off(); }
  // A reply gathered whole before it goes on: its first byte came at `at`, not when it leaves.
  void first_byte_came(runtime::Instant at) { first_byte_at_ = at; }

 private:
  OutcomeRecord record_;
  const TrackerStage* scanned_;
  std::optional<runtime::Instant> first_byte_at_;
};

// One reply's stages, in their order, built from its parts. The stages live in the chain, which
// stays where it is made.
class ReplyChain {
 public:
  // `parts` gives up what the stages take; `streaming`: the reply is an event stream.
  ReplyChain(ReplyParts& parts, bool streaming, runtime::Clock& clock);
  ReplyChain(const ReplyChain&) = delete;
  ReplyChain& operator=(const ReplyChain&) = delete;

  // `bytes` through every stage after `after` (none: every stage); `last`: the reply ends with them.
  void pass(std::string& bytes, bool last, const ReplyStage* after = nullptr);
  void ended();
  void broke_off();

  // The stages the relay also asks directly (none: not in this chain).
  TranslationStage* translation() { return translation_ ? &*translation_ : nullptr; }
  KeepAliveStage* keep_alive() { return keep_alive_ ? &*keep_alive_ : nullptr; }
  OutcomeStage* outcome() { return outcome_ ? &*outcome_ : nullptr; }

 private:
  // Gone in the reverse of this order: the meter (the finished-request record) first, then the
  // outcome before the tracker it reads. The order the reply passes them in is `order_`'s.
  std::optional<ChatRecutStage> chat_;
  std::optional<TranslationStage> translation_;
  std::optional<KeepAliveStage> keep_alive_;
  std::optional<TrackerStage> tracker_;
  std::optional<OutcomeStage> outcome_;
  std::optional<MeterStage> meter_;
  std::array<ReplyStage*, 6> order_{};
  std::size_t count_ = 0;
};

}  // namespace vurn_core::serve
