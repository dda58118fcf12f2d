/*
 * Holds the provider table and finds rows by id with a linear scan, handing out pointers and spans
 * into constant storage that outlives every caller.
 */
#include "core/policy/providers.hpp"

#include <array>

namespace vurn_core::policy {

namespace {

using Header = std::pair<std::string_view, std::string_view>;

// Values are positional, so each row must follow the member order of CloudProvider. The four
// closing flags are native_messages, tool_call_extra_content, stream_usage and native_responses:
// the gemini row's false, true, true, false turns on the middle two.
constexpr std::array<CloudProvider, 7> kProviders = {{
    {std::nullopt, "low", "gemini", "Google", "https://generativelanguage.googleapis.com/v1beta/openai",
     "GEMINI_API_KEY", "max_tokens", false, true, true, false},
    {Header{"anthropic-version", "2023-06-01"}, std::nullopt, "anthropic", "Anthropic",
     "https://api.anthropic.com/v1", "ANTHROPIC_API_KEY", "max_tokens", true, false, true, false},
    {std::nullopt, std::nullopt, "openai", "OpenAI", "https://api.openai.com/v1", "OPENAI_API_KEY",
     "max_completion_tokens", false, false, true, true},
    {std::nullopt, std::nullopt, "kimi", "Kimi", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY", "max_tokens",
     false, false, true, false},
    {std::nullopt, std::nullopt, "qwen", "Qwen", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
     "DASHSCOPE_API_KEY", "max_tokens", false, false, true, false},
    {std::nullopt, std::nullopt, "deepseek", "DeepSeek", "https://api.deepseek.com", "DEEPSEEK_API_KEY",
     "max_tokens", false, false, true, false},
    {std::nullopt, std::nullopt, "mistral", "Mistral", "https://api.mistral.ai/v1", "MISTRAL_API_KEY",
     "max_tokens", false, false, false, false},
}};

}  // namespace

std::span<const CloudProvider> cloud_providers() noexcept { return kProviders; }

const CloudProvider* cloud_provider(std::string_view id) noexcept {
  for (const auto& p : kProviders) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::string_view cloud_provider_display_name(std::string_view id) noexcept {
  const CloudProvider* p = cloud_provider(id);
  // For an unknown id the result is the caller's own view, valid only as long as the string behind
  // it.
  return p ? p->display_name : id;
}

}  // namespace vurn_core::policy
