#pragma once

// The seams of dialect translation: a filter that turns a reply into the client's dialect, the
// translator of one translation (the request into the destination's dialect and the filter for its
// reply back), and the set the serving context holds, one translator for each translation a
// decision can name (dialects.hpp makes them, upstream.hpp and forward.cpp use them).

#include <memory>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/policy/providers.hpp"
#include "core/serve/decision.hpp"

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
  // Once finished, whether the rest of the destination's reply is still read to its end (and
  // dropped) before the client's reply ends; otherwise the client's reply ends at once and the
  // destination's is left unread.
  virtual bool reads_rest_when_finished() const { return false; }
};

// One translation. Passing a request through as it is counts as one: its request is the body
// itself and its reply needs no filter.
class DialectTranslator {
 public:
  virtual ~DialectTranslator() = default;
  // The request's document in the destination's dialect.
  virtual json::Value request(const json::Value& body, const policy::CloudProvider& provider) const = 0;
  // The filter the reply goes through on its way to the client; none: its bytes go on as they are.
  // `model`: the client's "model" text (empty when none); `body`: the client's document, if any.
  virtual std::unique_ptr<ReplyFilter> reply(std::string model, const json::Value* body, bool streaming) const = 0;
};

// The translator that passes requests and replies through untouched.
const DialectTranslator& pass_through_translator();

// A translator for every translation: built with each, so none can be missing.
class DialectTranslators {
 public:
  // Throws std::invalid_argument when either is missing.
  DialectTranslators(std::shared_ptr<const DialectTranslator> messages_over_chat,
                     std::shared_ptr<const DialectTranslator> responses_over_chat);
  const DialectTranslator& of(Translation translation) const;

 private:
  std::shared_ptr<const DialectTranslator> messages_over_chat_;
  std::shared_ptr<const DialectTranslator> responses_over_chat_;
};

}  // namespace vurn_core::serve
