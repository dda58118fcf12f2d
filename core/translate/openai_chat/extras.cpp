#include "core/translate/openai_chat/extras.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vurn_core::serve::openai_chat {

namespace {

struct Memory {
  std::mutex lock;
  std::unordered_map<std::string, json::Value> entries;
  std::deque<std::string> order;  // each id once, by first insertion
};

Memory& memory() {
  static Memory m;
  return m;
}

json::Value placeholder() {
  return json::object({{"google", json::object({{"thought_signature", kPlaceholderThoughtSignature}})}});
}

}  // namespace

void remember_tool_call_extra(std::string_view id, const json::Value& extra) {
  if (id.empty()) return;
  json::Value copy = json::plain(extra);
  Memory& m = memory();
  std::lock_guard guard(m.lock);
  auto [it, inserted] = m.entries.try_emplace(std::string(id));
  it->second = std::move(copy);
  if (!inserted) return;
  m.order.emplace_back(id);
  while (m.order.size() > kToolCallExtrasLimit) {
    m.entries.erase(m.order.front());
    m.order.pop_front();
  }
}

json::Value tool_call_extra(std::string_view id) {
  {
    Memory& m = memory();
    std::lock_guard guard(m.lock);
    auto it = m.entries.find(std::string(id));
    if (it != m.entries.end()) return it->second;
  }
  return placeholder();
}

void restore_tool_call_extras(json::Value& request) {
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
      call.push_member("extra_content", tool_call_extra(key));
    }
  }
}

void clear_tool_call_extras() {
  Memory& m = memory();
  std::lock_guard guard(m.lock);
  m.entries.clear();
  m.order.clear();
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

}  // namespace vurn_core::serve::openai_chat
