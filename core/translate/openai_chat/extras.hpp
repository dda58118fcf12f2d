#pragma once

// Two small records that the dialect translators and the usage metering share.
//
// The tool-call extra content memory: some cloud providers (Gemini) attach an "extra_content"
// object to each tool call of a reply (the thought signature) and refuse the next turn unless it
// comes back on the same call. Clients that speak the Anthropic Messages API or plain chat
// completions never keep it, so the reply paths store it here by tool-call id and the request
// paths put it back. The serving proxy owns one memory that all its requests share, bounded to
// the most recent 4096 ids; a call it does not know gets a placeholder that the provider accepts.
//
// Usage: the token counts that upstream replies and stream events of all three dialects carry.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/error.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::translate::openai_chat {

// How many tool-call ids the memory keeps.
inline constexpr std::size_t kToolCallExtrasLimit = 4096;

// The text that the placeholder carries as its thought signature.
inline constexpr std::string_view kPlaceholderThoughtSignature = "skip_thought_signature_validator";

// The memory, shared by the requests of one serving proxy under its own lock.
class ToolCallExtras {
 public:
  ToolCallExtras() = default;
  ToolCallExtras(const ToolCallExtras&) = delete;
  ToolCallExtras& operator=(const ToolCallExtras&) = delete;

 private:
  friend void remember_tool_call_extra(ToolCallExtras& memory, std::string_view id, const json::Value& extra);
  friend json::Value tool_call_extra(const ToolCallExtras& memory, std::string_view id);

  mutable std::mutex lock_;
  std::unordered_map<std::string, json::Value> entries_;
  std::deque<std::string> order_;  // each id once, by first insertion
};

// Stores a copy of `extra` under `id` (an empty id stores nothing). A repeated id takes the new
// value and keeps its place in the eviction order.
void remember_tool_call_extra(ToolCallExtras& memory, std::string_view id, const json::Value& extra);
// A copy of the value stored under `id`, else {"google":{"thought_signature":<placeholder>}}.
json::Value tool_call_extra(const ToolCallExtras& memory, std::string_view id);
// Gives every assistant tool call of a chat-completions request that lacks "extra_content" the
// value the memory holds for its id (the placeholder when it holds none), as the last member.
void restore_tool_call_extras(const ToolCallExtras& memory, json::Value& request);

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

}  // namespace vurn_core::translate::openai_chat
