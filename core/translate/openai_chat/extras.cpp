#include "core/translate/openai_chat/extras.hpp"

#include <utility>

namespace vurn_core::translate::openai_chat {

namespace {

json::Value placeholder() {
  return json::object({{"google", json::object({{"thought_signature", kPlaceholderThoughtSignature}})}});
}

}  // namespace

void remember_tool_call_extra(ToolCallExtras& m, std::string_view id, const json::Value& extra) {
  if (id.empty()) return;
  json::Value copy = json::plain(extra);
  std::lock_guard guard(m.lock_);
  auto [it, inserted] = m.entries_.try_emplace(std::string(id));
  it->second = std::move(copy);
  if (!inserted) return;
  m.order_.emplace_back(id);
  while (m.order_.size() > kToolCallExtrasLimit) {
    m.entries_.erase(m.order_.front());
    m.order_.pop_front();
  }
}

json::Value tool_call_extra(const ToolCallExtras& m, std::string_view id) {
  {
    std::lock_guard guard(m.lock_);
    auto it = m.entries_.find(std::string(id));
    if (it != m.entries_.end()) return it->second;
  }
  return placeholder();
}

void restore_tool_call_extras(const ToolCallExtras& memory, json::Value& request) {
  json::Value* messages = request.find("messages");
  if (messages == nullptr || !messages->is_array()) return;
  for (json::Value& message : messages->elements()) {
    if (!message.is_object()) continue;
    const json::Value* role = message.find("role");
    if (role == nullptr || role->get_string() != std::optional<std::string_view>("assistant")) continue;
    json::Value* calls = message.find("tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (json::Value& call : calls->elements()) {
      if (!call.is_object() || call.contains("extra_content")) continue;
      const json::Value* id = call.find("id");
      std::string key(id != nullptr && id->is_string() ? id->as_string() : std::string_view());
      call.push_member("extra_content", tool_call_extra(memory, key));
    }
  }
}

Result<Usage, json::Error> read_json(const json::Value& v, json::Tag<Usage>) {
  json::RecordReader r(v, "Usage");
  Usage u;
  constexpr auto in_array = json::InArray::Required;
  u.prompt_tokens = r.optional<std::uint64_t>("prompt_tokens", in_array);
  u.completion_tokens = r.optional<std::uint64_t>("completion_tokens", in_array);
  u.input_tokens = r.optional<std::uint64_t>("input_tokens", in_array);
  u.output_tokens = r.optional<std::uint64_t>("output_tokens", in_array);
  u.cache_read_input_tokens = r.optional<std::uint64_t>("cache_read_input_tokens", in_array);
  u.cache_creation_input_tokens = r.optional<std::uint64_t>("cache_creation_input_tokens", in_array);
  return r.result(std::move(u));
}

}  // namespace vurn_core::translate::openai_chat
