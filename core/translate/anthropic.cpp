#include "core/translate/anthropic.hpp"

#include <charconv>
#include <utility>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/foundation/log.hpp"
#include "core/translate/openai_chat/extras.hpp"
#include "core/translate/openai_chat/lines.hpp"

namespace vurn_core::translate::anthropic {

namespace {

constexpr const char* kTarget = "vurn_core::serve::anthropic::translate";
constexpr std::string_view kTooLarge = "the cloud reply was too large to translate";
constexpr std::string_view kProviderFailed = "the cloud provider failed";

using json::Value;

const Value* member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::optional<std::string_view> text_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// A copy of the member, or null when it is missing.
Value copy_or_null(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr ? json::plain(*m) : Value();
}

bool all_text_parts(const Value& parts) {
  for (const Value& p : parts.elements()) {
    if (text_member(p, "type") != std::optional<std::string_view>("text")) return false;
  }
  return true;
}

void convert_assistant(const Value& blocks, const policy::CloudProvider& provider,
                       const openai_chat::ToolCallExtras& extras, Value& out) {
  std::string text;
  Value calls = Value::array();
  for (const Value& block : blocks.elements()) {
    auto type = text_member(block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (auto t = text_member(block, "text")) text += *t;
    } else if (*type == "tool_use") {
      std::string_view id = text_member(block, "id").value_or("");
      const Value* input = member(block, "input");
      Value call = json::object({{"id", id},
                                 {"type", "function"},
                                 {"function", json::object({{"name", copy_or_null(block, "name")},
                                                            {"arguments", input != nullptr
                                                                              ? json::write_compact(*input)
                                                                              : std::string("{}")}})}});
      if (provider.tool_call_extra_content) call.push_member("extra_content", openai_chat::tool_call_extra(extras, id));
      calls.push_back(std::move(call));
    }
  }
  if (text.empty() && calls.empty()) return;
  Value message = json::object({{"role", "assistant"}, {"content", text.empty() ? Value() : Value(text)}});
  if (!calls.empty()) message.push_member("tool_calls", std::move(calls));
  out.push_back(std::move(message));
}

void tool_result_images(const Value& content, Value& parts) {
  for (const Value& block : content.elements()) {
    if (text_member(block, "type") != std::optional<std::string_view>("image")) continue;
    if (auto part = anthropic_image_to_chat(block)) parts.push_back(std::move(*part));
  }
}

void convert_user(const Value& blocks, Value& out) {
  Value parts = Value::array();
  for (const Value& block : blocks.elements()) {
    auto type = text_member(block, "type");
    if (!type) continue;
    if (*type == "text") {
      parts.push_back(json::object({{"type", "text"}, {"text", copy_or_null(block, "text")}}));
    } else if (*type == "image") {
      if (auto part = anthropic_image_to_chat(block)) parts.push_back(std::move(*part));
    } else if (*type == "document") {
      const Value* source = member(block, "source");
      if (source != nullptr && text_member(*source, "type") == std::optional<std::string_view>("text") &&
          source->contains("data")) {
        parts.push_back(json::object({{"type", "text"}, {"text", copy_or_null(*source, "data")}}));
      }
    } else if (*type == "tool_result") {
      const Value* content = member(block, "content");
      std::string text = content != nullptr ? anthropic_content_text(*content, "\n") : std::string();
      const Value* is_error = member(block, "is_error");
      if (is_error != nullptr && is_error->is_bool() && is_error->as_bool()) text = "Error: " + text;
      out.push_back(json::object(
          {{"role", "tool"}, {"tool_call_id", copy_or_null(block, "tool_use_id")}, {"content", text}}));
      if (content != nullptr && content->is_array()) tool_result_images(*content, parts);
    }
  }
  if (parts.empty()) return;
  if (all_text_parts(parts)) {
    out.push_back(json::object({{"role", "user"}, {"content", anthropic_content_text(parts, "\n\n")}}));
  } else {
    out.push_back(json::object({{"role", "user"}, {"content", std::move(parts)}}));
  }
}

void convert_message(const Value& message, const policy::CloudProvider& provider,
                     const openai_chat::ToolCallExtras& extras, Value& out) {
  std::string_view role = text_member(message, "role").value_or("user");
  const Value* content = message.find("content");
  if (content == nullptr) return;
  if (content->is_string()) {
    out.push_back(json::object({{"role", role}, {"content", content->as_string()}}));
  } else if (content->is_array()) {
    if (role == "assistant") {
      convert_assistant(*content, provider, extras, out);
    } else {
      convert_user(*content, out);
    }
  }
}

std::optional<Value> chat_tool_choice(const Value& choice) {
  auto type = text_member(choice, "type");
  if (!type) return std::nullopt;
  if (*type == "auto") return Value("auto");
  if (*type == "any") return Value("required");
  if (*type == "none") return Value("none");
  if (*type == "tool") {
    const Value* name = choice.find("name");
    if (name == nullptr) return std::nullopt;
    return json::object({{"type", "function"}, {"function", json::object({{"name", json::plain(*name)}})}});
  }
  return std::nullopt;
}

std::optional<std::string_view> effort_word(std::string_view effort) {
  if (effort == "low") return "low";
  if (effort == "medium") return "medium";
  if (effort == "high" || effort == "xhigh" || effort == "max") return "high";
  return std::nullopt;
}

// ---- Event writing ------------------------------------------------------------------------------

void append_u64(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void event_error(std::string& out, std::string_view message) {
  out += "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":";
  json::write_string(out, message);
  out += "}}\n\n";
}

}  // namespace

// ---- Requests -----------------------------------------------------------------------------------

std::string anthropic_content_text(const json::Value& content, std::string_view separator) {
  if (content.is_string()) return std::string(content.as_string());
  std::string text;
  if (!content.is_array()) return text;
  bool first = true;
  for (const Value& block : content.elements()) {
    if (text_member(block, "type") != std::optional<std::string_view>("text")) continue;
    auto t = text_member(block, "text");
    if (!t) continue;
    if (!first) text += separator;
    text += *t;
    first = false;
  }
  return text;
}

std::optional<json::Value> anthropic_image_to_chat(const json::Value& block) {
  const Value* source = member(block, "source");
  if (source == nullptr) return std::nullopt;
  auto type = text_member(*source, "type");
  if (!type) return std::nullopt;
  std::string url;
  if (*type == "base64") {
    auto media = text_member(*source, "media_type");
    auto data = text_member(*source, "data");
    if (!media || !data) return std::nullopt;
    url.reserve(media->size() + data->size() + 13);
    url.append("data:").append(*media).append(";base64,").append(*data);
  } else if (*type == "url") {
    auto u = text_member(*source, "url");
    if (!u) return std::nullopt;
    url = *u;
  } else {
    return std::nullopt;
  }
  return json::object({{"type", "image_url"}, {"image_url", json::object({{"url", url}})}});
}

json::Value anthropic_tools_to_chat(const json::Value& tools) {
  Value out = Value::array();
  if (!tools.is_array()) return out;
  for (const Value& tool : tools.elements()) {
    const Value* schema = member(tool, "input_schema");
    if (schema == nullptr) continue;
    Value function = json::object({{"name", copy_or_null(tool, "name")}, {"parameters", json::plain(*schema)}});
    if (const Value* d = tool.find("description")) function.push_member("description", json::plain(*d));
    out.push_back(json::object({{"type", "function"}, {"function", std::move(function)}}));
  }
  return out;
}

json::Value anthropic_to_chat_request(const json::Value& body, const policy::CloudProvider& provider,
                                      const openai_chat::ToolCallExtras& extras) {
  Value out = Value::object();
  if (const Value* model = member(body, "model")) out.push_member("model", json::plain(*model));

  Value messages = Value::array();
  if (const Value* system = member(body, "system")) {
    std::string text = anthropic_content_text(*system, "\n\n");
    if (!text.empty()) messages.push_back(json::object({{"role", "system"}, {"content", text}}));
  }
  if (const Value* list = member(body, "messages"); list != nullptr && list->is_array()) {
    for (const Value& m : list->elements()) {
      if (m.is_object()) convert_message(m, provider, extras, messages);
    }
  }
  out.push_member("messages", std::move(messages));

  if (const Value* tools = member(body, "tools")) {
    Value converted = anthropic_tools_to_chat(*tools);
    if (!converted.empty()) {
      if (const Value* choice = member(body, "tool_choice"); choice != nullptr && choice->is_object()) {
        if (auto c = chat_tool_choice(*choice)) out.push_member("tool_choice", std::move(*c));
        const Value* off = choice->find("disable_parallel_tool_use");
        if (off != nullptr && off->is_bool() && off->as_bool()) out.push_member("parallel_tool_calls", false);
      }
      out.push_member("tools", std::move(converted));
    }
  }

  if (const Value* v = member(body, "max_tokens")) out.push_member(provider.max_tokens_field, json::plain(*v));
  if (const Value* v = member(body, "temperature")) out.push_member("temperature", json::plain(*v));
  if (const Value* v = member(body, "top_p")) out.push_member("top_p", json::plain(*v));
  if (const Value* v = member(body, "stop_sequences")) out.push_member("stop", json::plain(*v));

  if (const Value* s = member(body, "stream"); s != nullptr && s->is_bool() && s->as_bool()) {
    out.push_member("stream", true);
    if (provider.stream_usage) out.push_member("stream_options", json::object({{"include_usage", true}}));
  }

  const Value* thinking = member(body, "thinking");
  auto thinking_type = thinking != nullptr ? text_member(*thinking, "type") : std::nullopt;
  if (thinking_type == std::optional<std::string_view>("enabled")) {
    if (provider.lowest_effort) {
      const Value* budget = thinking->find("budget_tokens");
      std::uint64_t b = budget != nullptr && budget->is_u64() ? budget->as_u64() : 0;
      out.push_member("reasoning_effort", b <= 2048 ? "low" : b <= 16384 ? "medium" : "high");
    }
  } else if (thinking_type == std::optional<std::string_view>("disabled")) {
    out.push_member("chat_template_kwargs", json::object({{"enable_thinking", false}}));
  } else if (provider.lowest_effort) {
    if (const Value* config = member(body, "output_config")) {
      if (auto effort = text_member(*config, "effort")) {
        if (auto word = effort_word(*effort)) out.push_member("reasoning_effort", *word);
      }
    }
  }
  return out;
}

std::optional<json::Value> local_thinking_adjustment(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  const Value* thinking = body.find("thinking");
  auto type = thinking != nullptr ? text_member(*thinking, "type") : std::nullopt;
  if (type == std::optional<std::string_view>("enabled")) return std::nullopt;
  if (type == std::optional<std::string_view>("disabled")) {
    const Value* kwargs = body.find("chat_template_kwargs");
    if (kwargs != nullptr && !kwargs->is_object()) return std::nullopt;
    Value out = json::plain(body);
    Value* k = out.find("chat_template_kwargs");
    if (k == nullptr) k = &out.push_member("chat_template_kwargs", Value::object());
    k->set("enable_thinking", false);
    return out;
  }
  const Value* config = body.find("output_config");
  auto effort = config != nullptr ? text_member(*config, "effort") : std::nullopt;
  if (!effort) return std::nullopt;
  std::int64_t budget = 0;
  if (*effort == "low") {
    budget = 1024;
  } else if (*effort == "medium") {
    budget = 4096;
  } else if (*effort == "high") {
    budget = 16384;
  } else if (*effort == "xhigh") {
    budget = 32768;
  } else if (*effort == "max") {
    budget = -1;
  } else {
    return std::nullopt;
  }
  Value out = json::plain(body);
  out.set("thinking", json::object({{"type", "enabled"}, {"budget_tokens", budget}}));
  return out;
}

// ---- Whole replies ------------------------------------------------------------------------------

std::string_view anthropic_stop_reason(std::optional<std::string_view> finish_reason) {
  if (!finish_reason) return "end_turn";
  if (*finish_reason == "length") return "max_tokens";
  if (*finish_reason == "tool_calls" || *finish_reason == "function_call") return "tool_use";
  if (*finish_reason == "content_filter") return "refusal";
  return "end_turn";
}

json::Value anthropic_stream_error(std::string_view message) {
  return json::object({{"type", "error"}, {"error", json::object({{"type", "api_error"}, {"message", message}})}});
}

void write_sse_event(std::string& out, std::string_view event, const json::Value& data) {
  out += "event: ";
  out += event;
  out += "\ndata: ";
  json::write(data, out);
  out += "\n\n";
}

json::Value chat_completion_to_anthropic_message(const json::Value& reply, std::string_view model,
                                                 openai_chat::ToolCallExtras& extras) {
  const Value* choice = nullptr;
  if (const Value* choices = member(reply, "choices"); choices != nullptr && choices->is_array() && !choices->empty()) {
    choice = &(*choices)[0];
  }
  const Value* message = choice != nullptr ? member(*choice, "message") : nullptr;

  Value content = Value::array();
  if (message != nullptr) {
    if (auto text = text_member(*message, "content"); text && !text->empty()) {
      content.push_back(json::object({{"type", "text"}, {"text", *text}}));
    }
    if (const Value* calls = member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const Value& call : calls->elements()) {
        std::string_view id = text_member(call, "id").value_or("");
        const Value* function = member(call, "function");
        Value name = function != nullptr ? copy_or_null(*function, "name") : Value();
        Value input = Value::object();
        if (const Value* args = function != nullptr ? member(*function, "arguments") : nullptr) {
          if (args->is_string()) {
            if (auto parsed = json::parse(args->as_string())) input = json::plain(*parsed);
          } else if (args->is_object()) {
            input = json::plain(*args);
          }
        }
        content.push_back(
            json::object({{"type", "tool_use"}, {"id", id}, {"name", std::move(name)}, {"input", std::move(input)}}));
        if (const Value* extra = member(call, "extra_content")) openai_chat::remember_tool_call_extra(extras, id, *extra);
      }
    }
  }

  std::string id = "msg_";
  id += text_member(reply, "id").value_or("cloud");
  std::optional<std::string_view> finish = choice != nullptr ? text_member(*choice, "finish_reason") : std::nullopt;
  auto count = [&](std::string_view key) -> std::uint64_t {
    const Value* usage = member(reply, "usage");
    const Value* n = usage != nullptr ? member(*usage, key) : nullptr;
    return n != nullptr && n->is_u64() ? n->as_u64() : 0;
  };
  return json::object({{"id", id},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model},
                       {"content", std::move(content)},
                       {"stop_reason", anthropic_stop_reason(finish)},
                       {"stop_sequence", nullptr},
                       {"usage", json::object({{"input_tokens", count("prompt_tokens")},
                                               {"output_tokens", count("completion_tokens")}})}});
}

// ---- Streams ------------------------------------------------------------------------------------

void AnthropicStreamState::message_start(const json::Value* chunk, std::string& out) {
  if (message_started_) return;
  message_started_ = true;
  std::optional<std::string_view> id = chunk != nullptr ? text_member(*chunk, "id") : std::nullopt;
  out += "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":";
  std::string text = "msg_";
  text += id.value_or("cloud");
  json::write_string(out, text);
  out += ",\"type\":\"message\",\"role\":\"assistant\",\"model\":";
  json::write_string(out, model_);
  out += ",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,"
         "\"output_tokens\":0}}}\n\n";
}

void AnthropicStreamState::stop_block(std::string& out) {
  if (open_ == Open::None) return;
  out += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":";
  append_u64(out, open_index_);
  out += "}\n\n";
  open_ = Open::None;
}

std::uint64_t AnthropicStreamState::start_block(Open kind, std::string& out) {
  stop_block(out);
  std::uint64_t index = next_block_index_++;
  open_ = kind;
  open_index_ = index;
  out += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":";
  append_u64(out, index);
  out += ",\"content_block\":";
  return index;
}

void AnthropicStreamState::text_delta(std::uint64_t index, std::string_view text, std::string& out) {
  out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":";
  append_u64(out, index);
  out += ",\"delta\":{\"type\":\"text_delta\",\"text\":";
  json::write_string(out, text);
  out += "}}\n\n";
}

void AnthropicStreamState::tool_calls(const json::Value& calls, std::string& out) {
  std::uint64_t position = 0;
  for (const Value& entry : calls.elements()) {
    std::uint64_t call_index = position++;
    if (const Value* i = member(entry, "index"); i != nullptr && i->is_u64()) call_index = i->as_u64();
    const Value* function = member(entry, "function");
    auto found = tool_blocks_.find(call_index);
    if (found == tool_blocks_.end()) {
      std::string id;
      if (auto given = text_member(entry, "id")) {
        id = *given;
      } else {
        id = "toolu_";
        append_u64(id, next_block_index_);
      }
      std::uint64_t block = start_block(Open::ToolUse, out);
      out += "{\"type\":\"tool_use\",\"id\":";
      json::write_string(out, id);
      out += ",\"name\":";
      const Value* name = function != nullptr ? member(*function, "name") : nullptr;
      if (name != nullptr) {
        json::write(*name, out);
      } else {
        out += "null";
      }
      out += ",\"input\":{}}}\n\n";
      found = tool_blocks_.emplace(call_index, ToolBlock{block, std::move(id)}).first;
    }
    if (const Value* extra = member(entry, "extra_content")) {
      openai_chat::remember_tool_call_extra(*extras_, found->second.id, *extra);
    }
    if (function != nullptr) {
      if (auto args = text_member(*function, "arguments"); args && !args->empty()) {
        out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":";
        append_u64(out, found->second.block);
        out += ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":";
        json::write_string(out, *args);
        out += "}}\n\n";
      }
    }
  }
}

void AnthropicStreamState::translate_data(const json::Value& payload, std::string& out) {
  if (finished_) return;
  if (const Value* error = member(payload, "error")) {
    std::optional<std::string_view> message = text_member(*error, "message");
    fail(message.value_or(kProviderFailed), out);
    return;
  }
  message_start(&payload, out);
  if (!payload.is_object()) return;
  if (const Value* usage = payload.find("usage"); usage != nullptr && usage->is_object()) {
    if (const Value* n = usage->find("prompt_tokens"); n != nullptr && n->is_u64()) input_tokens_ = n->as_u64();
    if (const Value* n = usage->find("completion_tokens"); n != nullptr && n->is_u64()) output_tokens_ = n->as_u64();
  }
  const Value* choices = payload.find("choices");
  if (choices == nullptr || !choices->is_array()) return;
  for (const Value& choice : choices->elements()) {
    if (!choice.is_object()) continue;
    if (const Value* delta = choice.find("delta"); delta != nullptr && delta->is_object()) {
      if (auto text = text_member(*delta, "content"); text && !text->empty()) {
        std::uint64_t index = open_ == Open::Text ? open_index_ : 0;
        if (open_ != Open::Text) {
          index = start_block(Open::Text, out);
          out += "{\"type\":\"text\",\"text\":\"\"}}\n\n";
        }
        text_delta(index, *text, out);
      }
      if (const Value* calls = delta->find("tool_calls"); calls != nullptr && calls->is_array()) {
        tool_calls(*calls, out);
      }
    }
    if (auto finish = text_member(choice, "finish_reason")) stop_reason_ = anthropic_stop_reason(*finish);
  }
}

void AnthropicStreamState::fail(std::string_view message, std::string& out) {
  if (finished_) return;
  event_error(out, message);
  finished_ = true;
}

void AnthropicStreamState::finish(std::string& out) {
  if (finished_) return;
  message_start(nullptr, out);
  stop_block(out);
  out += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"";
  out += stop_reason_.value_or("end_turn");
  out += "\",\"stop_sequence\":null},\"usage\":{\"input_tokens\":";
  append_u64(out, input_tokens_);
  out += ",\"output_tokens\":";
  append_u64(out, output_tokens_);
  out += "}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  finished_ = true;
}

// ---- Reply translator ---------------------------------------------------------------------------

void AnthropicReplyTranslator::handle_line(std::string_view line, std::string& out) {
  std::string_view payload;
  switch (openai_chat::read_event_line(line, payload)) {
    case openai_chat::LineKind::Other:
      return;
    case openai_chat::LineKind::Done:
      state_.finish(out);
      return;
    case openai_chat::LineKind::Data:
      break;
  }
  // The members translate_data() reads; the id only until message_start is written.
  static constexpr std::string_view kRead[] = {"choices", "usage", "error", "id"};
  const std::span<const std::string_view> read(kRead, state_.message_started() ? 3 : 4);
  if (auto value = openai_chat::parse_event_payload(payload, read, arena_)) state_.translate_data(*value, out);
}

void AnthropicReplyTranslator::feed(std::string_view chunk, std::string& out) {
  if (state_.finished()) return;
  if (buffer_.size() + chunk.size() > kMaxTranslatedReply) {
    LOG_WARN(kTarget, "cloud reply too large to translate; cut short");
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (streaming_) {
      state_.fail(kTooLarge, out);
    } else {
      json::write(anthropic_stream_error(kTooLarge), out);
      state_.end();
    }
    return;
  }
  if (!streaming_) {
    buffer_.append(chunk);
    return;
  }
  // Lines are handled straight from the chunk; only an unfinished line is kept.
  std::string_view rest = chunk;
  if (!buffer_.empty()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      buffer_.append(rest);
      return;
    }
    buffer_.append(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    std::string line = std::move(buffer_);
    buffer_.clear();
    handle_line(line, out);
  }
  while (!state_.finished()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      buffer_.assign(rest);
      return;
    }
    handle_line(rest.substr(0, nl), out);
    rest.remove_prefix(nl + 1);
  }
}

void AnthropicReplyTranslator::finish(std::string& out) {
  if (state_.finished()) return;
  if (streaming_) {
    state_.finish(out);
    return;
  }
  if (auto parsed = json::parse(buffer_)) {
    json::write(chat_completion_to_anthropic_message(*parsed, state_.model(), state_.extras()), out);
  } else {
    out += buffer_;
  }
  state_.end();
  buffer_.clear();
}

}  // namespace vurn_core::translate::anthropic
