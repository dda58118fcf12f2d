#pragma once

// The cloud model providers the agent can send requests to: one built-in, read-only table. Each
// row says how to reach the provider, which environment variable may hold its API key and how
// requests must be shaped for it. Rows are constants for the life of the process; callers keep a
// pointer to a row, never a copy.

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vurn_core::policy {

struct CloudProvider {
  // Added to every request sent to the provider unchanged, unless the client sent that header.
  std::optional<std::pair<std::string_view, std::string_view>> extra_header;
  // Providers that take `reasoning_effort` on chat requests: the lowest effort they accept.
  std::optional<std::string_view> lowest_effort;
  std::string_view id;
  std::string_view display_name;
  std::string_view base_url;  // https, no trailing slash
  std::string_view key_variable;
  std::string_view max_tokens_field;
  bool native_messages = false;          // Anthropic Messages requests go unchanged
  bool tool_call_extra_content = false;  // translated tool calls carry `extra_content`
  bool stream_usage = false;             // streamed translated requests ask for usage
  bool native_responses = false;         // OpenAI Responses requests go unchanged
};

// The seven rows, in table order.
std::span<const CloudProvider> cloud_providers() noexcept;
// The row whose id equals `id` byte for byte, or null.
const CloudProvider* cloud_provider(std::string_view id) noexcept;
// The provider's display name, or the id itself when the table lacks it.
std::string_view cloud_provider_display_name(std::string_view id) noexcept;

}  // namespace vurn_core::policy
