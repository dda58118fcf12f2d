#pragma once

// The seams of dialect translation: a filter that turns a reply into the client's dialect, and
// the translators the serving context holds (dialects.hpp makes them, upstream.hpp uses them).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/policy/providers.hpp"

namespace vurn_core::serve {

// Turns a reply body read by read into the client's dialect; each call appends what it produces.
class ReplyFilter {
 public:
  virtual ~ReplyFilter() = default;
  virtual void feed(std::string_view chunk, std::string& out) = 0;
  virtual void finish(std::string& out) = 0;
  // Reading the reply failed: true when the filter reported the failure in `out` (the body then
  // ends normally), false to let the reply break off.
  virtual bool upstream_failed(std::string& out) { return false; }
  // The translated reply has ended: the rest of the destination's reply is not needed.
  virtual bool finished() const { return false; }
};

// Where a request is translated into chat completions for a cloud provider that speaks only that,
// and its reply back; unset entries pass bodies through as they are (the dialect translators
// fill them).
struct DialectTranslators {
  std::function<json::Value(const json::Value& body, const policy::CloudProvider& provider)> anthropic_to_chat;
  std::function<json::Value(const json::Value& body, const policy::CloudProvider& provider)> responses_to_chat;
  // `model`: the body's "model" text (empty when none).
  std::function<std::unique_ptr<ReplyFilter>(std::string model, bool streaming)> anthropic_reply;
  std::function<std::unique_ptr<ReplyFilter>(const json::Value* body, bool streaming)> responses_reply;
};

}  // namespace vurn_core::serve
