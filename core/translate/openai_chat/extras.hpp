#pragma once

// Two small records that the dialect translators and the usage metering share.
//
// The tool-call extra content memory: some cloud providers (Gemini) attach an "extra_content"
// object to each tool call of a reply (the thought signature) and refuse the next turn unless it
// comes back on the same call. Clients that speak the Anthropic Messages API or plain chat
// completions never keep it, so the reply paths store it here by tool-call id and the request
// paths put it back. One memory for the process, bounded to the most recent 4096 ids; a call it
// does not know gets a placeholder that the provider accepts.
//
// Usage: the token counts that upstream replies and stream events of all three dialects carry.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/foundation/json_error.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::serve::openai_chat {

// How many tool-call ids the memory keeps.
inline constexpr std::size_t kToolCallExtrasLimit = 4096;

// The text that the placeholder carries as its thought signature.
inline constexpr std::string_view kPlaceholderThoughtSignature = "skip_thought_signature_validator";

// Stores a copy of `extra` under `id` (an empty id stores nothing). A repeated id takes the new
// value and keeps its place in the eviction order.
void remember_tool_call_extra(std::string_view id, const json::Value& extra);
// A copy of the value stored under `id`, else {"google":{"thought_signature":<placeholder>}}.
json::Value tool_call_extra(std::string_view id);
// Gives every assistant tool call of a chat-completions request that lacks "extra_content" the
// value the memory holds for its id (the placeholder when it holds none), as the last member.
void restore_tool_call_extras(json::Value& request);
// Empties the memory (tests).
void clear_tool_call_extras();

struct Usage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// An object of the six counts (null or missing: none; other names ignored) or an array of exactly
// six values in field order. A count that is neither null nor a non-negative 64-bit integer, or a
// name given twice, makes the record unreadable.
Result<Usage, json::Error> read_json(const json::Value& v, json::Tag<Usage>);

}  // namespace vurn_core::serve::openai_chat
