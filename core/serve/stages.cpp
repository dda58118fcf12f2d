#include "core/serve/stages.hpp"

#include <utility>

namespace vurn_core::serve {

void ChatRecutStage::last(std::string& bytes) {
  body_.feed(bytes);
  body_.finish(bytes);
}

// The filter writes its dialect's bytes beside the destination's; those take their place.
void TranslationStage::pass(std::string& bytes) {
  std::string out;
  filter_->feed(bytes, out);
  bytes.swap(out);
}

void TranslationStage::last(std::string& bytes) {
  std::string out;
  filter_->feed(bytes, out);
  filter_->finish(out);
  bytes.swap(out);
}

void KeepAliveStage::pass(std::string& bytes) {
  std::string out;
  events_.feed(bytes, out);
  bytes.swap(out);
}

void KeepAliveStage::last(std::string& bytes) {
  std::string out;
  events_.feed(bytes, out);
  events_.finish(out);
  bytes.swap(out);
}

void MeterStage::pass(std::string& bytes) {
  if (!bytes.empty()) body_.chunk(bytes);
}

void MeterStage::last(std::string& bytes) {
  if (!bytes.empty()) body_.whole(bytes);
}

void TrackerStage::pass(std::string& bytes) {
  if (!bytes.empty()) reply_.chunk(bytes);
}

void OutcomeStage::pass(std::string& bytes) {
  if (bytes.empty()) return;
  record_.chunk(bytes, std::exchange(first_byte_at_, std::nullopt), scanned_ ? &scanned_->reply() : nullptr);
}

// ---- The chain -----------------------------------------------------------------------------------

ReplyChain::ReplyChain(ReplyParts& parts, bool streaming, runtime::Clock& clock) {
  // The stages that re-cut event streams leave other replies alone.
  if (streaming && parts.chat_stream) order_[count_++] = &chat_.emplace(parts.tool_call_extras);
  if (parts.translation) order_[count_++] = &translation_.emplace(std::move(parts.translation));
  if (streaming && parts.anthropic) order_[count_++] = &keep_alive_.emplace();
  if (parts.meter) {
    order_[count_++] = &meter_.emplace(std::move(*parts.meter), std::move(parts.served_by), parts.started_wall,
                                       parts.start, clock, parts.line_judgement);
  }
  if (parts.tracker) order_[count_++] = &tracker_.emplace(std::move(parts.tracker), streaming);
  if (parts.outcome_label) {
    order_[count_++] = &outcome_.emplace(std::move(*parts.outcome_label), streaming, parts.start, clock,
                                         parts.agent_stopping, tracker_ ? &*tracker_ : nullptr);
  }
}

void ReplyChain::pass(std::string& bytes, bool last, const ReplyStage* after) {
  std::size_t i = 0;
  if (after) {
    while (i < count_ && order_[i] != after) ++i;
    ++i;
  }
  for (; i < count_; ++i) {
    if (last) {
      order_[i]->last(bytes);
    } else {
      order_[i]->pass(bytes);
    }
  }
}

void ReplyChain::ended() {
  for (std::size_t i = 0; i < count_; ++i) order_[i]->ended();
}

void ReplyChain::broke_off() {
  for (std::size_t i = 0; i < count_; ++i) order_[i]->broke_off();
}

}  // namespace vurn_core::serve
